/*
 * Checks how the os layer builds paths and folder names: UTF-8 to wide conversion, environment
 * lookups, the running program's own path, and the data, known and per-program folders. Most tests
 * walk a table of inputs and wanted results, with environment guards that live for one pass of the
 * loop. Several buffer checks pair a size that just fits with one a byte smaller, which must
 * return zero and leave an empty string. One test starts a copy of this program that deletes and
 * replaces its own file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/files/files_test_util.h"
#include "os/os_files.h"
#include "support/test_util.h"

static std::u16string wide_of(const std::string &utf8) {
    // UTF-16 needs no more units than the UTF-8 text has bytes, so this buffer is large enough,
    // and the returned count trims it.
    std::u16string out(utf8.size() + 1, u'\0');
    out.resize(utf8_to_utf16(utf8.data(), (u32)utf8.size(), (u16 *)out.data(), (u32)out.size()));
    for (char16_t &c : out)
        if (c == u'/') c = u'\\';
    return out;
}

static std::u16string wide_path(const char *path) {
    ScratchArena s;
    u16 *w = os_wide_path(path, s.alloc());
    // The text is copied out before the scratch arena leaves scope. A null result becomes a marker
    // string, so failures can be compared like other results.
    return w ? std::u16string((const char16_t *)w) : u"<null>";
}

TEST(OsWidePath, ConvertsAndSwitchesToLongFormAt248) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The working directory must be shorter than 246 bytes, or the unsigned subtractions below
    // wrap or leave an empty name. With a 7-byte directory, rel247 gets 239 letters: 7 + 1 + 239 =
    // 247.
    std::string base = cwd;
    // Relative names whose absolute form is exactly 247 and 248 characters.
    std::string rel247(247 - base.size() - 1, 'r');
    std::string rel248(248 - base.size() - 1, 'r');
    std::string abs247 = "/" + std::string(246, 'a');
    std::string abs248 = "/" + std::string(247, 'a');
    struct Case {
        std::string path;
        std::u16string want;
    };
    // Short names stay as given, relative ones included, with only the slashes turned. From 248
    // characters on, the result is the prefixed absolute form. The "/../c" case shrinks to "/c"
    // and so keeps its dots, while "/./c" still leaves 1 + 250 + 2 = 253 characters and comes back
    // normalised.
    const Case cases[] = {
        {"a/b", u"a\\b"},
        {"/x/y.txt", u"\\x\\y.txt"},
        {"d\xc3\xa9j\xc3\xa0/\xe2\x82\xac", u"d\u00e9j\u00e0\\\u20ac"},
        {"a\\b", u"a\\b"},
        {rel247, wide_of(rel247)},
        {rel248, u"\\\\?\\" + wide_of(base + "/" + rel248)},
        {abs247, wide_of(abs247)},
        {abs248, u"\\\\?\\" + wide_of(abs248)},
        // Only the absolute form is normalised; "x/../" makes it short again.
        {"/" + std::string(250, 'b') + "/../c", wide_of("/" + std::string(250, 'b') + "/../c")},
        {"/" + std::string(250, 'b') + "/./c", u"\\\\?\\" + wide_of("/" + std::string(250, 'b') + "/c")},
    };
    for (const Case &c : cases) EXPECT_EQ(wide_path(c.path.c_str()), c.want) << c.path;
    EXPECT_EQ(wide_path(nullptr), u"<null>");
    EXPECT_EQ(wide_path(""), u"<null>"); // no full form
    EXPECT_EQ(wide_path("bad\xff/utf8"), u"<null>");
}

TEST(OsEnvironment, EnvGetFitsWithTerminatorOrFails) {
    EnvGuard set("JX_TEST_VALUE", "abcdef");
    EnvGuard empty("JX_TEST_EMPTY", "");
    EnvGuard unset("JX_TEST_UNSET", nullptr);
    struct Case {
        const char *name;
        u32 size;
        u32 want;
        const char *text;
    };
    // Six letters need seven bytes, so size 7 is the tightest fit and size 6 gives nothing rather
    // than a cut-off value. An empty and an unset variable both return 0, so the result does not
    // tell them apart.
    const Case cases[] = {
        {"JX_TEST_VALUE", 64, 6, "abcdef"},
        {"JX_TEST_VALUE", 7, 6, "abcdef"},
        {"JX_TEST_VALUE", 6, 0, ""},
        {"JX_TEST_EMPTY", 64, 0, ""},
        {"JX_TEST_UNSET", 64, 0, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        // With no zero byte in the buffer beforehand, the string check passes only if the call
        // wrote a terminator itself, on failure too.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(os_env_get(c.name, out, c.size), c.want) << c.name << " " << c.size;
        EXPECT_STREQ(out, c.text) << c.name << " " << c.size;
    }
}

TEST(OsEnvironment, ExePathIsTheRunningProgramOrEmptyWhenTooSmall) {
    char expected[4096];
    ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminator, which is why a byte was held back in the size above.
    expected[n] = 0;
    char out[4096];
    EXPECT_EQ(os_exe_path(out, sizeof out), (u32)n);
    EXPECT_STREQ(out, expected);
    // Size n holds the path but not its terminator. The buffer still has the path from the call
    // above, so an empty string shows that failure clears it.
    EXPECT_EQ(os_exe_path(out, (u32)n), 0u);
    EXPECT_STREQ(out, "");
}

// A program whose file was replaced while it runs (the hub's update) still
// names its own path, not the kernel's "<path> (deleted)", so its data
// folder and its relaunch stay where they were.
TEST(OsFolders, ExePathOfAProgramReplacedWhileItRuns) {
    TempDir tmp;
    std::string copy = tmp.join("replaced-app");
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    std::string out = tmp.join("out.txt");
    // The child test is disabled, so it needs both the extra flag and a filter naming it. Its
    // output goes to a file that supplies the failure message here.
    std::string cmd = "'" + copy + "' --gtest_also_run_disabled_tests " +
                      "--gtest_filter=OsFolders.DISABLED_ReplacesItsOwnFileAndSaysItsPath > '" + out + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(out);
    std::string text = read_file(out);
    // The exit status alone does not show which path was seen; this line, printed by the child,
    // does.
    EXPECT_NE(text.find("exe=" + copy + "\n"), std::string::npos) << text;
}

// Run by the test above in a copy of this program.
TEST(OsFolders, DISABLED_ReplacesItsOwnFileAndSaysItsPath) {
    char exe[4096];
    ASSERT_GT(os_exe_path(exe, sizeof exe), 0u);
    std::string path = exe;
    // The name is removed first because Linux refuses to open a running program's file for
    // writing. The write below then creates a separate file under the same path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(write_file(path, "the new program"));
    ASSERT_EQ(os_exe_path(exe, sizeof exe), (u32)path.size());
    printf("exe=%s\n", exe);
}

TEST(OsFolders, DataRootFollowsLocalAppDataFallbacks) {
    struct Case {
        const char *local;
        const char *xdg;
        const char *home;
        const char *want;
    };
    // The order is LOCALAPPDATA, XDG_DATA_HOME, then HOME with ".local/share" added. An empty
    // variable is passed over like an unset one, as the second case shows.
    const Case cases[] = {
        {"/la", "/xdg", "/home/u", "/la/jx"},
        {"", "/xdg", "/home/u", "/xdg/jx"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/jx"},
        // A backslash is a legal byte of a Linux name and stays.
        {"/tmp/a\\b", nullptr, nullptr, "/tmp/a\\b/jx"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        EnvGuard l("LOCALAPPDATA", c.local), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        char out[256];
        // Success is reported as 1, not as a length, unlike os_known_dir and os_app_data_dir.
        EXPECT_EQ(os_data_root(out, sizeof out), c.want[0] ? 1u : 0u) << c.want;
        EXPECT_STREQ(out, c.want);
    }
}

TEST(OsFolders, DataRootNeedsRoomForTheSuffixAndTerminator) {
    EnvGuard l("LOCALAPPDATA", "/abcd");
    char out[16];
    // Size 0 must leave even the first byte alone, so the fill has to survive that call.
    // "/abcd/jx" is 8 characters and needs 9 bytes.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(os_data_root(out, 0), 0u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(os_data_root(out, 8), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(os_data_root(out, 9), 1u);
    EXPECT_STREQ(out, "/abcd/jx");
}

TEST(OsFolders, KnownDirsAndTheirFailures) {
    struct Case {
        u32 id;
        const char *desktop;
        const char *local;
        const char *xdg;
        const char *home;
        const char *want;
    };
    // Ids 3 and 7 both lead to the applications folder and ignore LOCALAPPDATA, which only id 2
    // uses here.
    const Case cases[] = {
        {1, "/desk", nullptr, nullptr, "/h", "/desk"},
        {1, nullptr, nullptr, nullptr, "/h", "/h/Desktop"},
        {2, nullptr, "/la", "/xdg", "/h", "/la"},
        {2, nullptr, nullptr, nullptr, "/h", "/h/.local/share"},
        {3, nullptr, "/la", "/xdg", "/h", "/xdg/applications"},
        {7, nullptr, "/la", nullptr, "/h", "/h/.local/share/applications"},
    };
    for (const Case &c : cases) {
        EnvGuard d("XDG_DESKTOP_DIR", c.desktop), l("LOCALAPPDATA", c.local), x("XDG_DATA_HOME", c.xdg),
            h("HOME", c.home);
        char out[256];
        EXPECT_EQ(os_known_dir(c.id, out, sizeof out), (u32)strlen(c.want)) << c.want;
        EXPECT_STREQ(out, c.want);
    }

    EnvGuard l("LOCALAPPDATA", nullptr), x("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
    char out[8] = "x";
    EXPECT_EQ(os_known_dir(2, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_NE(log_tail_text().rfind("os_known_dir: SHGetKnownFolderPath failed (hr 80070002)"), std::string::npos);

    EnvGuard h2("HOME", "/a/rather/long/home");
    EXPECT_EQ(os_known_dir(1, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    std::string tail = log_tail_text();
    // The earlier failure logged under the same prefix, so matching positions show that the newest
    // os_known_dir message is the one about length.
    EXPECT_EQ(tail.rfind("os_known_dir: path too long for buffer"), tail.rfind("os_known_dir: "));
}

TEST(OsFolders, AppDataDirCreatesEachLevel) {
    TempDir tmp;
    // The local folder itself may be missing, as ~/.local/share can be.
    std::string local = tmp.join("local/share");
    EnvGuard l("LOCALAPPDATA", local.c_str());
    char exe[4096];
    os_exe_path(exe, sizeof exe);
    String base = os_exe_base_name(str(exe));
    // The base name is a pointer with a length, and for a name with an extension it ends before
    // the dot, so the length must be used.
    std::string app = local + "/" + std::string(base.value, base.len);

    char out[512];
    u32 n = os_app_data_dir("logs", out, sizeof out);
    EXPECT_EQ(n, (u32)(app.size() + 5));
    EXPECT_EQ(std::string(out), app + "/logs");
    EXPECT_TRUE(os_file_attributes(out) & OS_FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_EQ(os_app_data_dir(nullptr, out, sizeof out), (u32)app.size());
    EXPECT_EQ(std::string(out), app);
    EXPECT_EQ(os_app_data_dir("", out, sizeof out), (u32)app.size());

    // The result and its terminator must fit.
    EXPECT_EQ(os_app_data_dir("logs", out, (u32)app.size() + 5), 0u);
    EXPECT_STREQ(out, "");
    // "/logs" adds 5 characters and the terminator one more, so app.size() + 6 is the smallest
    // size that works.
    EXPECT_EQ(os_app_data_dir("logs", out, (u32)app.size() + 6), (u32)app.size() + 5);

    // A folder that cannot be made fails the call.
    write_file(app + "/blocked", "file");
    // A plain file already holds this name, so no folder can be made there.
    EXPECT_EQ(os_app_data_dir("blocked", out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(OsFolders, ExeBaseNameIsTheNameUpToItsLastDot) {
    struct Case {
        const char *path;
        const char *want;
    };
    // Only dots after the last slash count, so "/a.b/tool" keeps "tool". A name whose only dot
    // comes first has nothing before it and gives an empty result, and a backslash does not
    // separate folders.
    const Case cases[] = {
        {"/opt/tool.beta.exe", "tool.beta"},
        {"/opt/tolvar-studio", "tolvar-studio"},
        {"/a.b/tool", "tool"},
        {"tool.exe", "tool"},
        {"/opt/.hidden", ""},
        {"/opt/we\\ird.bin", "we\\ird"},
        {"/opt/", ""},
    };
    for (const Case &c : cases) {
        String got = os_exe_base_name(str(c.path));
        EXPECT_EQ(std::string(got.value, got.len), c.want) << c.path;
    }
}
