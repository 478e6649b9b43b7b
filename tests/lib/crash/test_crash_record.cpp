// Crash records as text: the context, the parser, the scrubber, redaction,
// the machine identifier and the writer's number and text forms.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crash_report_internal.h"
#include "lib/diagnostics_identity.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

// Sets $HOME for one scope.
struct HomeOverride {
    // Filled only when HOME was set. It holds a copy because the pointer from getenv may no longer
    // be valid once setenv or unsetenv has run.
    std::string saved;
    // Tells an unset HOME from one set to an empty string, so that the destructor can bring back
    // either state.
    bool had;
    explicit HomeOverride(const char *home) {
        // The old value has to be read and copied before HOME is changed below. A null argument
        // unsets HOME for the scope.
        const char *old = getenv("HOME");
        had = old != nullptr;
        if (had) saved = old;
        if (home) setenv("HOME", home, 1);
        else unsetenv("HOME");
    }
    // Restores at scope end, so nested or looped overrides unwind in order and a failed ASSERT,
    // which returns early, still leaves HOME as it was.
    ~HomeOverride() {
        if (had) setenv("HOME", saved.c_str(), 1);
        else unsetenv("HOME");
    }
};

// An empty string passes when len is 0, because find_first_not_of then finds nothing. A caller
// that passes the string's own size has to check for emptiness itself.
static bool is_lower_hex(const std::string &s, size_t len) {
    return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

static std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty, since find would match at every position
    // and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

static std::string redact(std::string text) {
    // The redaction edits the buffer in place and returns the new length, which is why text is
    // taken by value. Bytes past n are leftovers and are cut off below.
    u32 n = redact_home_paths(text.data(), (u32)text.size());
    EXPECT_LE(n, text.size());
    return text.substr(0, n);
}

TEST(CrashRedaction, HomeFormsBecomeTilde) {
    // A home that occurs in none of the inputs, so the results come from the general drive and
    // home forms alone and not from the user running the tests.
    HomeOverride home("/srv/nobody-here");
    // Longer than the 64 characters taken as a user name: the tilde replaces the first 64 and the
    // last 6 stay, giving "~nnnnnn\x".
    std::string long_name(70, 'n');
    // A blank belongs to the name when a separator follows later, as in "Bob Smith/doc", but ends
    // it in "alice is here". Case is ignored, separators may be doubled, and the one after the
    // name is kept as written. An empty name ("/home//x") or a letter before the drive ("XC:")
    // prevents the match.
    struct Case { std::string in, out; } cases[] = {
        {"C:\\Users\\alice\\AppData\\x.log", "~\\AppData\\x.log"},
        {"c:/users/Bob Smith/doc", "~/doc"},
        {"C:\\\\Users\\\\alice\\\\x", "~\\\\x"},
        {"C:\\\\Users\\alice\\x", "~\\x"},
        {"see C:\\Users\\alice", "see ~"},
        {"C:\\Users\\alice is here", "~ is here"},
        {"/Users/alice/Library", "~/Library"},
        {"/HOME/Eve/x", "~/x"},
        {"/home/bob", "~"},
        {"/home//x", "/home//x"},
        {"XC:\\Users\\alice\\x", "XC:\\Users\\alice\\x"},
        {"C:\\Users\\" + long_name + "\\x", "~" + long_name.substr(64) + "\\x"},
        {"a \"C:\\Users\\al\"", "a \"~\""},
        {"C:\\Program Files\\x", "C:\\Program Files\\x"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// The running user's home is redacted wherever it stands as a path of its own,
// even outside /home (root's /root, service accounts under /srv or /var).
TEST(CrashRedaction, RunningUsersHomeBecomesTilde) {
    // The home must stand between path boundaries: "=" or a blank may precede it, but "/rootfs",
    // "/root.old" and "/x/root" are other paths. A trailing slash in HOME is ignored, and "/" or a
    // relative HOME is not used at all. With HOME at "/home", "/home/bob/x" becomes "~/x" and not
    // "~/bob/x", because the longer match covers the name too.
    struct Case { const char *home, *in, *out; } cases[] = {
        {"/root", "/root/.config/x", "~/.config/x"},
        {"/root", "cwd=/root", "cwd=~"},
        {"/root", "/root", "~"},
        {"/root", "/rootfs/x", "/rootfs/x"},
        {"/root", "/root.old/x", "/root.old/x"},
        {"/root", "/x/root/y", "/x/root/y"},
        {"/srv/alice/", "open /srv/alice/a.txt", "open ~/a.txt"},
        // Where $HOME and the "/home/" form overlap, the longer match wins.
        {"/home", "/home/bob/x", "~/x"},
        {"/home/bob smith", "/home/bob smith/x", "~/x"},
        {"/home/bob smith", "/home/eve/x", "~/x"},
        {"/", "/etc/passwd", "/etc/passwd"},
        {"relative", "relative/x", "relative/x"},
        {nullptr, "/root/x", "/root/x"},
    };
    for (const Case &c : cases) {
        // Built inside the loop so that each case starts from the restored environment. The null
        // entry runs with HOME unset.
        HomeOverride home(c.home);
        EXPECT_EQ(redact(c.in), c.out) << (c.home ? c.home : "(unset)") << " " << c.in;
    }
}

TEST(CrashRedaction, TailDropsThePartialFirstLine) {
    HomeOverride home("/srv/nobody-here");
    // The cut at the start of a tail may have split a path so that it is no longer recognised, so
    // everything up to the first newline goes. Only the second line is left, redacted to the 4
    // bytes "~/x\n".
    std::string text = "rest of a line\nC:/Users/al/x\n";
    u32 n = redact_home_paths_tail(text.data(), (u32)text.size());
    EXPECT_EQ(text.substr(0, n), "~/x\n");
    // Without a newline the whole text counts as the partial line, and nothing is kept.
    std::string no_line = "C:/Users/al/x";
    EXPECT_EQ(redact_home_paths_tail(no_line.data(), (u32)no_line.size()), 0u);
}

TEST(CrashRedaction, DriveMatcherReportsTheNameEnd) {
    // The result is the index just past the user name, or 0 for no match. In the first case the
    // name "al" fills indexes 9 and 10, giving 11; starting at 2 gives 13, the end of the text.
    // Refused are a missing separator after the colon, an empty name, a digit as drive and another
    // folder name.
    struct Case { const char *text; u32 pos, end; } cases[] = {
        {"C:\\Users\\al\\x", 0, 11},
        {"x C:/users/al", 2, 13},
        {"C:Users\\al", 0, 0},
        {"C:\\Users\\", 0, 0},
        {"1:\\Users\\al", 0, 0},
        {"C:\\Userz\\al", 0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(redact_match_drive_home(c.text, (u32)strlen(c.text), c.pos), c.end) << c.text;
}

static u64 fnv1a(const std::string &s) {
    u64 h = 0xcbf29ce484222325ull;
    // The bytes are taken as unsigned char because a negative char would be sign-extended and
    // disturb the upper bits of the hash. The product wraps modulo 2^64, as the hash expects.
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

TEST(CrashMachineId, HashesTheMachineIdText) {
    // The prefix is part of the hashed text, so changing it changes every machine's identifier.
    // Empty and null input both hash as "unknown".
    EXPECT_EQ(machine_id_hash_of("abc", 3), fnv1a("jx-telemetry-v1:abc"));
    EXPECT_EQ(machine_id_hash_of("", 0), fnv1a("jx-telemetry-v1:unknown"));
    EXPECT_EQ(machine_id_hash_of(nullptr, 0), fnv1a("jx-telemetry-v1:unknown"));

    std::string id = read_file("/etc/machine-id");
    // Repeats the lookup independently: the second path is tried only when the first gives
    // nothing, and trailing newlines are dropped before hashing. With neither file the expected
    // text is "unknown", so the test also holds on machines without an id.
    if (id.empty()) id = read_file("/var/lib/dbus/machine-id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    u64 expected = fnv1a("jx-telemetry-v1:" + (id.empty() ? std::string("unknown") : id));
    EXPECT_EQ(machine_id_hash(), expected);
    EXPECT_EQ(machine_id_hash(), machine_id_hash());

    // Sixteen digits and the terminator. 255 shows that the number is padded with zeros to full
    // width.
    char hex[17];
    machine_id_format_hex(255, hex);
    EXPECT_STREQ(hex, "00000000000000ff");
    machine_id_hex(hex);
    char want[17];
    machine_id_format_hex(expected, want);
    EXPECT_STREQ(hex, want);
}

TEST(CrashBuildIdentity, ConstantTexts) {
    EXPECT_STREQ(build_origin(), "source");
    // The edition must be an empty string and not null, since EXPECT_STREQ treats the two as
    // different.
    EXPECT_STREQ(build_edition(), "");
    EXPECT_STREQ(build_product_name(), "Tolvar Studio");
}

// ---- the context ----

static std::string context_text(const DiagnosticsBuildInfo &b, const DiagnosticsAppInfo &a) {
    ScratchArena s;
    String t = crash_context_write(&b, &a, s.alloc());
    // The zero byte after the text is not counted in len. The text is then copied into a
    // std::string, so it outlives the scratch arena of this function.
    EXPECT_EQ(t.value[t.len], 0);
    return std::string(t.value, t.len);
}

static std::vector<std::string> keys_of(const std::string &text) {
    std::vector<std::string> keys;
    std::istringstream in(text);
    // The key is what precedes the first blank. A line without a blank is returned whole, so a
    // malformed line shows up in the comparison.
    for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find(' ')));
    return keys;
}

TEST(CrashContext, WritesEveryFactInOrder) {
    // The three nonzero numbers differ, so a mix-up of license, session and machine would show in
    // the checks below. The zero engine hash shows that this line is written even for 0.
    DiagnosticsBuildInfo b = {DIAG_BUILD_PUBLISH, 0xabc, 0, 0x1234, 0xfeed};
    DiagnosticsAppInfo a = {};
    a.app_kind = DIAG_APP_STUDIO;
    a.app_version = "1.0.0.002";
    a.engine_version = "source";
    a.cli_version = "2.1";
    a.gpu_vendor = "vendor";
    a.gpu_name = "adapter";
    a.gpu_driver = "1.2.3";
    a.game_title = "Game";
    a.bundle_id = "com.x";
    a.project_hash = 0x42;
    std::string text = context_text(b, a);
    std::vector<std::string> want = {"app_kind", "build_kind", "app_version", "engine_version", "cli_version",
                                     "engine_sha", "license", "session", "machine", "project_hash",
                                     "game_title", "bundle_id", "os_name", "os_version", "cpu", "cpu_cores",
                                     "ram_mb", "gpu_vendor", "gpu_name", "gpu_driver"};
    std::vector<std::string> got = keys_of(text);
    // The machine facts are skipped where this machine cannot tell them.
    std::vector<std::string> expected;
    // Only os_name, os_version and cpu may be absent. Any other key missing from the output stays
    // in the expected list and makes the comparison fail.
    for (const std::string &k : want)
        if (std::find(got.begin(), got.end(), k) != got.end() || (k != "os_name" && k != "os_version" && k != "cpu"))
            expected.push_back(k);
    EXPECT_EQ(got, expected) << text;
    EXPECT_NE(text.find("app_kind studio\nbuild_kind publish\napp_version 1.0.0.002\n"), std::string::npos);
    EXPECT_NE(text.find("engine_sha 0000000000000000\nlicense 0000000000000abc\nsession 0000000000001234\n"
                        "machine 000000000000feed\nproject_hash 0000000000000042\n"),
              std::string::npos)
        << text;
    // The leading newline ties the key to the start of a line, and the + 1 below skips it. The
    // next line read must be ram_mb, so the two have to stay adjacent.
    size_t cores = text.find("\ncpu_cores ");
    ASSERT_NE(cores, std::string::npos) << text;
    std::istringstream lines(text.substr(cores + 1));
    std::string cores_line, ram_line;
    std::getline(lines, cores_line);
    std::getline(lines, ram_line);
    // "cpu_cores " is 10 characters long and "ram_mb " is 7, so these offsets land on the first
    // digit of each value.
    EXPECT_GT(std::stoul(cores_line.substr(10)), 0u) << text;
    EXPECT_EQ(ram_line.rfind("ram_mb ", 0), 0u) << text;
    EXPECT_EQ(ram_line.find_first_not_of("0123456789", 7), std::string::npos) << text;
}

TEST(CrashContext, UnknownKindsDefaultProjectAndControlBytes) {
    // Neither 9 here nor 7 for app_kind is a known kind, so both are written as "unknown". The
    // zeroed texts and the empty version produce no line, which is why engine_sha follows
    // build_kind directly.
    DiagnosticsBuildInfo b = {9, 0, 0, 0, 0};
    DiagnosticsAppInfo a = {};
    a.app_kind = 7;
    a.gpu_name = "A\tB\nC";
    a.app_version = "";
    std::string text = context_text(b, a);
    EXPECT_EQ(text.rfind("app_kind unknown\nbuild_kind unknown\nengine_sha ", 0), 0u) << text;
    char hex[17];
    machine_id_format_hex(CRASH_DEFAULT_PROJECT_HASH, hex);
    // A project hash of 0 is replaced by the default before it is written.
    EXPECT_NE(text.find(std::string("project_hash ") + hex + "\n"), std::string::npos) << text;
    // Tab and newline become blanks. A newline kept in a value would start a new line, and the
    // reader would take "C" for a key.
    EXPECT_NE(text.find("\ngpu_name A B C\n"), std::string::npos) << text;
    std::vector<std::string> keys = keys_of(text);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "gpu_name"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "app_version"), 0);
}

TEST(CrashContext, PublishingFlipsBuffersAndCuts) {
    std::string big(5000, 'c');
    // Earlier tests may have left either buffer active, so the expectations are relative to the
    // index found here.
    u32 before = g_crash.active_context.load();
    crash_context_set(big.data(), (u32)big.size());
    u32 active = g_crash.active_context.load();
    // The new text goes to the buffer that was not active, and the index, 0 or 1, then moves to
    // it. Of the 5000 bytes the first 4096 are kept.
    EXPECT_EQ(active, 1 - before);
    EXPECT_EQ(g_crash.context[active].length, 4096u);
    EXPECT_EQ(std::string(g_crash.context[active].text, 4096), big.substr(0, 4096));

    // A null text counts as empty whatever length is given. It is still published, so the second
    // flip returns to the first buffer, now with length 0.
    crash_context_set(nullptr, 10);
    EXPECT_EQ(g_crash.active_context.load(), before);
    EXPECT_EQ(g_crash.context[before].length, 0u);
}

// ---- reading ----

TEST(CrashRecordParse, Numbers) {
    // Parsing stops at the first character that does not fit and keeps the value so far.
    // Arithmetic wraps at 64 bits: "-1" gives the largest value, and 2^64 + 1 gives 1. No hex is
    // read after a minus, so "-0x5" stops at the x with 0.
    struct Case { const char *text; u64 value; } cases[] = {
        {"0x10", 16}, {"0XfF", 255}, {"0x", 0}, {"0xg", 0}, {"-1", ~0ull}, {"-", 0}, {"", 0},
        {"12ab", 12}, {"007", 7}, {"18446744073709551617", 1}, {"-0x5", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(span_parse_int(str(c.text)), c.value) << c.text;
}

static bool parse(const std::string &text, CrashRecordSummary *out) {
    // Shared by every call and not reset here, so what the parser allocates for a summary stays
    // valid after this function returns.
    static Arena *arena = ARENA_CREATE(JX_MIB(16), JX_KIB(64));
    return crash_record_parse_head(String{text.data(), (u32)text.size()}, allocator_arena(arena), out);
}

TEST(CrashRecordParse, FirstLineDecides) {
    // The first word must be exactly "jxcrash", in lower case and on the first line. The version
    // may be missing and then reads as 0.
    struct Case { const char *text; bool ok; u32 version; } cases[] = {
        {"jxcrash", true, 0},   {"jxcrash 1\nend\n", true, 1}, {"jxcrashX 1\n", false, 0},
        {"JXCRASH 1\n", false, 0}, {"", false, 0},            {"id x\njxcrash 1\n", false, 0},
    };
    for (const Case &c : cases) {
        CrashRecordSummary s;
        EXPECT_EQ(parse(c.text, &s), c.ok) << c.text;
        EXPECT_EQ(s.version, c.version) << c.text;
        // The summary is not initialised by the caller, so a refused text must still leave it with
        // defaults, including -1 for no lane.
        if (!c.ok) {
            EXPECT_EQ(s.lane, -1);
            EXPECT_EQ(s.frame_count, 0u);
            EXPECT_EQ(s.id.len, 0u);
        }
    }
}

TEST(CrashRecordParse, ReadsAWholeRecord) {
    std::string tail40(40, 't');
    // Covers values with blanks, an empty value, a repeated key, a module line that stops after
    // its base, and a log tail shorter than its count with no end line after it.
    std::string text = "jxcrash 1\nid 0123\ntime_ms 1700000000000\nuptime_ms 55\nplatform linux\narch x86_64\n"
                       "exe /opt/app with blank/bin\nlog_file \napp_kind studio\nbuild_kind publish\n"
                       "project_hash 00000000000000ff\nlicense ABCDEF0123456789\nlane 3\nlane -1\n"
                       "signal 3221225477\nsignal_name EXCEPTION_ACCESS_VIOLATION\ncode 0\nfault_addr 0x10\n"
                       "error boom\nframe 0x401000\nframe 0x401234\n"
                       "module 0x400000 0x2000 - /opt/my app/bin\nmodule 0x10\n"
                       "module 0x7f00 0x100 0123456789abcdef0123456789abcdef01234567 /lib/libc.so.6\n"
                       "log_tail 100\n" + tail40;
    CrashRecordSummary s;
    ASSERT_TRUE(parse(text, &s));
    EXPECT_EQ(std::string(s.id.value, s.id.len), "0123");
    EXPECT_EQ(s.time_ms, 1700000000000ull);
    EXPECT_EQ(s.uptime_ms, 55u);
    EXPECT_EQ(std::string(s.exe.value, s.exe.len), "/opt/app with blank/bin");
    EXPECT_EQ(s.log_file.len, 0u);
    EXPECT_EQ(std::string(s.app_kind.value, s.app_kind.len), "studio");
    EXPECT_EQ(s.project_hash, 0xffu);
    EXPECT_EQ(s.license, 0u); // upper-case digits end the number at once
    EXPECT_EQ(s.lane, -1);    // a key given twice keeps its last value
    // 3221225477 in decimal is 0xC0000005; the record's signal line is not in hex.
    EXPECT_EQ(s.signal, 0xC0000005u);
    EXPECT_EQ(s.fault_addr, 0x10u);
    EXPECT_EQ(std::string(s.error.value, s.error.len), "boom");
    ASSERT_EQ(s.frame_count, 2u);
    EXPECT_EQ(s.frames[0], 0x401000u);
    EXPECT_EQ(s.frames[1], 0x401234u);
    ASSERT_EQ(s.module_count, 3u);
    EXPECT_EQ(s.modules[0].base, 0x400000u);
    EXPECT_EQ(s.modules[0].size, 0x2000u);
    // A "-" in the third field stands for no identifier and reads as empty. The path is the rest
    // of the line, so it may contain blanks.
    EXPECT_EQ(s.modules[0].pdb.len, 0u);
    EXPECT_EQ(std::string(s.modules[0].path.value, s.modules[0].path.len), "/opt/my app/bin");
    EXPECT_EQ(s.modules[1].base, 0x10u);
    EXPECT_EQ(s.modules[1].size, 0u);
    EXPECT_EQ(s.modules[1].path.len, 0u);
    EXPECT_EQ(std::string(s.modules[2].pdb.value, s.modules[2].pdb.len), "0123456789abcdef0123456789abcdef01234567");
    // The count says 100 but only 40 bytes follow, so the tail is clipped to what is there.
    EXPECT_EQ(std::string(s.log_tail.value, s.log_tail.len), tail40);
    EXPECT_FALSE(s.complete);
}

TEST(CrashRecordParse, LogTailBytesAndEndHideLines) {
    CrashRecordSummary s;
    // The 12 bytes are "frame 0x99" (10), a newline and "X". They are skipped as data, so the
    // frame line inside them is not counted. Parsing resumes at "frame 0x1" and stops at "end",
    // which hides the later frame and signal.
    std::string text = "jxcrash 1\nlog_tail 12\nframe 0x99\nX\nframe 0x1\nend\nframe 0x2\nsignal 7\n";
    ASSERT_TRUE(parse(text, &s));
    ASSERT_EQ(s.frame_count, 1u);
    EXPECT_EQ(s.frames[0], 1u);
    EXPECT_EQ(std::string(s.log_tail.value, s.log_tail.len), "frame 0x99\nX");
    EXPECT_EQ(s.signal, 0u);
    EXPECT_TRUE(s.complete);
    EXPECT_NE(s.frames, nullptr);
    EXPECT_NE(s.modules, nullptr);

    ASSERT_TRUE(parse("jxcrash 1\nend\nframe 0x1\n", &s));
    EXPECT_EQ(s.frame_count, 0u);
    EXPECT_NE(s.frames, nullptr); // one zeroed entry even when there are none
}

// ---- scrubbing ----

static std::string scrub(std::string text) {
    u32 n = crash_record_scrub(text.data(), (u32)text.size());
    EXPECT_LE(n, text.size());
    return text.substr(0, n);
}

TEST(CrashRecordScrub, RedactsLinesAndShortTails) {
    HomeOverride home("/srv/nobody-here");
    // The 19 counted bytes end just before the last "t" of "a.txt". Replacing the 9 bytes of
    // "/home/bob" by one gives 11, and the "t" still follows outside the count. This tail is short
    // of a full ring, so its first line is kept.
    EXPECT_EQ(scrub("jxcrash 1\nexe C:\\Users\\alice\\app\\x.exe\nlog_tail 19\npart /home/bob/a.txt\nend\n"),
              "jxcrash 1\nexe ~\\app\\x.exe\nlog_tail 11\npart ~/a.txt\nend\n");
    EXPECT_EQ(scrub(""), "");
}

TEST(CrashRecordScrub, FullRingLosesItsPartialFirstLine) {
    HomeOverride home("/srv/nobody-here");
    std::string tail = "ial line cut by the ring\n";
    while (tail.size() < 65536) tail += "open /home/bob/file.txt\n";
    // Exactly 65536 bytes is what marks the ring as full. After the 25-byte first line and 2729
    // lines of 24 bytes, 15 bytes remain, "open /home/bob/", so the cut leaves the last home path
    // whole and replace_all can predict the result.
    tail.resize(65536);
    std::string text = "jxcrash 1\nlog_tail 65536\n" + tail + "\nend\n";
    std::string out = scrub(text);

    std::string expected_tail = tail.substr(tail.find('\n') + 1);
    expected_tail = replace_all(expected_tail, "/home/bob", "~");
    // The count must be rewritten to the shortened size: 65511 bytes after the first line, less 8
    // for each of 2730 paths, makes 43671. A stale count would swallow the end line, and the parse
    // below would not report a complete record.
    EXPECT_EQ(out, "jxcrash 1\nlog_tail " + std::to_string(expected_tail.size()) + "\n" + expected_tail + "\nend\n");
    CrashRecordSummary s;
    ASSERT_TRUE(parse(out, &s));
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.log_tail.len, expected_tail.size());
}

// A count the writer never produces must not make the rewritten record
// longer than the buffer it lives in.
TEST(CrashRecordScrub, MalformedTailCountNeverGrowsTheText) {
    HomeOverride home("/srv/nobody-here");
    const char *cases[] = {"jxcrash 1\nlog_tail -1\n0123456789012345678901234567890123456789",
                           "jxcrash 1\nlog_tail", "log_tail\n", "log_tail 0x30\nabc"};
    for (const char *c : cases) {
        std::string text = c;
        // The scrubber is given the length without these bytes, so a write past the end of the
        // text shows up as a damaged marker.
        std::string guarded = text + "GUARD";
        u32 n = crash_record_scrub(guarded.data(), (u32)text.size());
        EXPECT_LE(n, text.size()) << c;
        EXPECT_EQ(guarded.substr(text.size()), "GUARD") << c;
        CrashRecordSummary s;
        std::string out = guarded.substr(0, n);
        // Two of the inputs start with log_tail and not with the record's first line, so the
        // parser refuses them and there is no tail length to check.
        if (parse(out, &s)) {
            EXPECT_LE(s.log_tail.len, out.size()) << c;
        }
    }
    // The real length, 100, needs one character more than the "-1" it replaces. The tail therefore
    // gives up its first byte, and "99" fits in the same space.
    std::string tail = "A" + std::string(99, 'y');
    EXPECT_EQ(scrub("jxcrash 1\nlog_tail -1\n" + tail), "jxcrash 1\nlog_tail 99\n" + tail.substr(1));
}

// ---- the writer's forms ----

static std::string written(void (*write)()) {
    // Starts from an empty buffer with no error pending, so the result holds only what this call
    // wrote. It is read straight from the buffer, so the output has to be shorter than the buffer.
    g_crash.write_count = 0;
    g_crash.write_error = 0;
    write();
    std::string out(g_crash.write_buffer, g_crash.write_count);
    // Discards the bytes so that they do not end up in front of a later write.
    g_crash.write_count = 0;
    return out;
}

TEST(CrashRecordWriter, NumberAndTextForms) {
    // The second argument of crash_write_hex is a minimum width: 5 at width 4 gives "0005", while
    // 0xABC at width 1 keeps its three digits. For text it is the maximum length. The string
    // literal is split after \x7f because the following c would otherwise be read as another hex
    // digit.
    struct Case { void (*write)(); const char *out; } cases[] = {
        {[] { crash_write_hex(0, 1); }, "0"},
        {[] { crash_write_hex(0xABC, 1); }, "abc"},
        {[] { crash_write_hex(5, 4); }, "0005"},
        {[] { crash_write_hex(~0ull, 1); }, "ffffffffffffffff"},
        {[] { crash_write_u64(0); }, "0"},
        {[] { crash_write_u64(~0ull); }, "18446744073709551615"},
        {[] { crash_write_i64(-1); }, "-1"},
        {[] { crash_write_i64(INT64_MIN); }, "-9223372036854775808"},
        {[] { crash_write_text("a\tb\x7f" "c\nd", 64); }, "a b c d"},
        {[] { crash_write_text("abcdef", 3); }, "abc"},
        {[] { crash_write_text(nullptr, 3); }, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(written(c.write), c.out);
}

TEST(CrashRecordWriter, PathsMustFit) {
    char out[CRASH_PATH_SIZE];
    EXPECT_TRUE(crash_path_join(out, sizeof out, "/a/pending", "x.jxcrash"));
    EXPECT_STREQ(out, "/a/pending/x.jxcrash");
    // 1013 characters, the slash, a name of 9 and the terminator make 1024 bytes, which just fits.
    // One more character fails, and the output is then left empty instead of holding a shortened
    // path that names another file.
    std::string folder(1013, 'f');
    EXPECT_TRUE(crash_path_join(out, sizeof out, folder.c_str(), "123456789"));
    EXPECT_FALSE(crash_path_join(out, sizeof out, folder.c_str(), "1234567890"));
    EXPECT_STREQ(out, "");
}

TEST(CrashRecordWriter, IdsAreRandomHex) {
    // 32 digits and the terminator.
    char a[33], b[33];
    ASSERT_TRUE(crash_new_id(a));
    ASSERT_TRUE(crash_new_id(b));
    EXPECT_TRUE(is_lower_hex(a, 32)) << a;
    EXPECT_STRNE(a, b);
}

TEST(CrashNames, RecordAndDumpTables) {
    // The two tables differ in more than the prefix: heap corruption has a name only in the record
    // table and integer overflow only in the dump table. Each has its own fallback, "EXCEPTION"
    // and "UNKNOWN_EXCEPTION".
    struct Case { u32 code; const char *record, *dump; } cases[] = {
        {0xC0000005, "EXCEPTION_ACCESS_VIOLATION", "ACCESS_VIOLATION"},
        {0x80000003, "EXCEPTION_BREAKPOINT", "BREAKPOINT"},
        {0xC00000FD, "EXCEPTION_STACK_OVERFLOW", "STACK_OVERFLOW"},
        {0xC0000374, "STATUS_HEAP_CORRUPTION", "UNKNOWN_EXCEPTION"},
        {0xC0000095, "EXCEPTION", "INT_OVERFLOW"},
        {0x40000015, "EXCEPTION", "UNKNOWN_EXCEPTION"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(crash_record_code_name(c.code), c.record) << std::hex << c.code;
        EXPECT_STREQ(crash_dump_code_name(c.code), c.dump) << std::hex << c.code;
    }
}

// ---- the stack trace text without symbols ----

static void __attribute__((noinline)) some_function_in_this_program() { asm volatile(""); }

TEST(CrashStackPrint, ModuleOffsetsAndBareAddresses) {
    // The first address lies inside this executable and is printed as module and offset. The
    // second belongs to no module and is printed bare.
    u64 frames[] = {(u64)(uintptr_t)&some_function_in_this_program, 0x10};
    char out[4096];
    u32 n = crash_stack_print(out, sizeof out, frames, 2, 0);
    std::string text(out, n);
    // readlink writes no terminator, so the buffer is zeroed and one byte is held back from the
    // call.
    char exe[1024] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string name = strrchr(exe, '/') + 1;
    std::string head = "\n===== STACK TRACE =====\n  [0] ";
    std::string foot = "\n  [1] 0x10\n=======================\n";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    // Makes sure that head and foot do not overlap, since the size subtraction for the entry would
    // otherwise wrap.
    ASSERT_GT(text.size(), head.size() + foot.size()) << text;
    ASSERT_EQ(text.substr(text.size() - foot.size()), foot) << text;
    std::string entry = text.substr(head.size(), text.size() - head.size() - foot.size());
    // Searches from the right because the file name itself could contain "+0x".
    size_t plus = entry.rfind("+0x");
    ASSERT_NE(plus, std::string::npos) << entry;
    EXPECT_EQ(entry.substr(0, plus), name);
    std::string offset = entry.substr(plus + 3);
    ASSERT_TRUE(is_lower_hex(offset, offset.size()) && !offset.empty()) << entry;
    // The offset cannot be known in advance, as the load address may change between runs. Address
    // minus offset must give the module's base, which lies on a 4096-byte boundary.
    u64 base = frames[0] - std::stoull(offset, nullptr, 16);
    EXPECT_EQ(base % 4096, 0u);

    // Starting later renumbers from 0; a small buffer cuts the text.
    n = crash_stack_print(out, sizeof out, frames, 2, 1);
    EXPECT_EQ(std::string(out, n), "\n===== STACK TRACE =====\n  [0] 0x10\n=======================\n");
    // The 20 bytes include the terminator, so at most 19 characters are returned and the byte at n
    // must be zero.
    n = crash_stack_print(out, 20, frames, 2, 0);
    EXPECT_LT(n, 20u);
    EXPECT_EQ(out[n], 0);
}
