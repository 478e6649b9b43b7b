/*
 * Tests the clipboard, the monitor refresh rate, opening of URLs and paths, desktop shortcuts and
 * the file pickers. Real desktop programs are replaced by small shell scripts placed in front of
 * PATH, which record their arguments and process state in files that the tests read back. Window
 * functions are replaced by a table of plain callbacks working on one global object, so a test
 * that installs the table has to remove it again. Launches and picks finish later than the call
 * that starts them, so the tests poll with a deadline before they look at a result.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "os/os_shell.h"
#include "os/process/process_test_util.h"
#include "support/test_util.h"

// ---- helpers ----

static void write_script(const std::string &path, const std::string &body) {
    // The temporary stream is closed when the statement ends, before the script can be started;
    // Linux does not execute a file that is open for writing.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

static std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// Waits (generously, for a loaded machine) until `done` holds.
template <typename F> static bool wait_for(F done) {
    // The condition is tested before the clock, so it runs at least once, and its side effects are
    // kept for the caller. A false result means that 30 seconds passed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The status is stored from inside the condition because a finished pick is reported by one poll
// only; asking again afterwards would give OS_PICK_NONE. If time runs out, the result is still
// OS_PICK_PENDING and the caller's comparison fails.
static OsPickStatus wait_pick(char *out, u32 size) {
    OsPickStatus s = OS_PICK_PENDING;
    wait_for([&] { return (s = os_pick_poll(out, size)) != OS_PICK_PENDING; });
    return s;
}

// A folder of stand-in programs put in front of PATH for one test.
struct StandIns {
    // Members are built in the order written, and path reads dir, so dir has to stay first.
    TempDir dir;
    EnvGuard path{"PATH", (dir.path + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str()};
    std::string join(const char *name) const { return dir.join(name); }
};

// ---- clipboard ----

TEST(Clipboard, LocalBufferCopiesCutsAndTerminates) {
    std::string big(10000, 'x');
    // Index 8190 is the last of the 8191 bytes a paste may return. The odd letter there makes a
    // text that is shifted by a byte compare unequal.
    big[8190] = 'y';
    struct Case {
        std::string text;
        u32 size;
        u32 want_len;
    } cases[] = {
        {"hello", 64, 5},
        {"hello", 1, 0},                          // only the terminator fits
        {std::string("ab\0cd", 5), 64, 2},        // stops at the text's terminator
        {big, OS_CLIPBOARD_PASTE_SIZE, 8191},     // a paste reads at most 8191 bytes
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(os_clipboard_set(c.text.data(), (u32)c.text.size()));
        // One byte more than the announced size is allocated and filled with '#', so a terminator
        // written one place too far is caught. For "hello" with size 1 the result is a zero byte
        // followed by that '#'.
        std::vector<char> out(c.size + 1, '#');
        EXPECT_EQ(os_clipboard_get(out.data(), c.size), c.want_len) << c.text.substr(0, 16);
        EXPECT_EQ(std::string(out.data(), c.want_len), c.text.substr(0, c.want_len));
        EXPECT_EQ(out[c.want_len], 0);
        EXPECT_EQ(out[c.size], '#') << "wrote past the buffer";
    }
}

TEST(Clipboard, EmptyClipboardLeavesTheBufferUntouched) {
    // An empty clipboard differs from a buffer that is too small: both return 0, but here not even
    // a terminator is written.
    ASSERT_TRUE(os_clipboard_set("", 0));
    char out[8] = "keep";
    EXPECT_EQ(os_clipboard_get(out, sizeof out), 0u);
    EXPECT_STREQ(out, "keep");
}

// Stands for the clipboard of a window. The released counter tells whether each text handed out
// was given back, and has_text = false plays a clipboard that holds no text.
struct FakeWindow {
    std::string text;
    int released = 0;
    bool has_text = true;
};
// The callbacks are bare function pointers without a context argument, so their state has to be
// global.
static FakeWindow g_fake_window;

// The caller receives its own heap copy and has to return it through fake_release; a null result
// means there is no text.
static char *fake_get() { return g_fake_window.has_text ? strdup(g_fake_window.text.c_str()) : nullptr; }
static void fake_release(char *t) {
    free(t);
    g_fake_window.released++;
}
static bool fake_set(const char *t) {
    g_fake_window.text = t;
    return true;
}
static f32 fake_rate(void *) { return 144.0f; }
static f32 fake_rate_one(void *) { return 1.0f; }

TEST(Clipboard, WindowBackendTakesOverWhileInstalled) {
    // Static storage keeps the table valid for as long as the pointer to it is installed.
    static const OsWindowBackend backend = {fake_get, fake_release, fake_set, fake_rate, nullptr};
    // Resetting the global first makes the released count start at 0 even if the test is repeated
    // in one run.
    g_fake_window = FakeWindow();
    ASSERT_TRUE(os_clipboard_set("local", 5));
    os_window_backend_set(&backend);

    EXPECT_TRUE(os_clipboard_set("from the hub", 8)); // length counts, not the terminator
    EXPECT_EQ(g_fake_window.text, "from the");
    g_fake_window.text = "window text";
    char out[64];
    // A size of 7 leaves room for 6 bytes and the terminator, so "window text" is cut to "window".
    // The text taken from the backend still has to be released once.
    EXPECT_EQ(os_clipboard_get(out, 7), 6u);
    EXPECT_STREQ(out, "window");
    EXPECT_EQ(g_fake_window.released, 1);
    g_fake_window.has_text = false;
    strcpy(out, "keep");
    EXPECT_EQ(os_clipboard_get(out, sizeof out), 0u);
    EXPECT_STREQ(out, "keep");

    os_window_backend_set(nullptr);
    // The local buffer still holds "local": what was set while the backend was installed went to
    // the window alone.
    EXPECT_EQ(os_clipboard_get(out, sizeof out), 5u);
    EXPECT_STREQ(out, "local");
}

// ---- refresh rate ----

TEST(MonitorRefreshRate, ComesFromTheWindowLayerOrIsZero) {
    int window = 0;
    EXPECT_EQ(os_monitor_refresh_rate(&window), 0.0f) << "no window layer: headless";
    // The clipboard entries of these two tables are null, so they may only be installed while no
    // clipboard function is called.
    static const OsWindowBackend fast = {nullptr, nullptr, nullptr, fake_rate, nullptr};
    static const OsWindowBackend slow = {nullptr, nullptr, nullptr, fake_rate_one, nullptr};
    os_window_backend_set(&fast);
    EXPECT_EQ(os_monitor_refresh_rate(&window), 144.0f);
    // Without a window there is no monitor to ask, even though a backend is present.
    EXPECT_EQ(os_monitor_refresh_rate(nullptr), 0.0f);
    os_window_backend_set(&slow);
    EXPECT_EQ(os_monitor_refresh_rate(&window), 0.0f) << "1 Hz or less is no rate";
    // The backend is global state; left in place it would serve the tests that run after this one.
    os_window_backend_set(nullptr);
}

// ---- shell open ----

TEST(ShellUrl, AcceptsOnlyHttpAndHttpsWithoutControlBytes) {
    // The text is a std::string so that a case can carry a zero byte in its middle. A blank, "$"
    // or ";" in a URL is accepted, while a scheme with nothing behind it is not.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:8765/index.html", true},
        {"https://example.com/a b?c=$HOME;x", true},
        {"HTTPS://example.com", true},
        {"https://", false},
        {"http:/example.com", false},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/home/user/project", false},
        {"--help", false},
        {"", false},
        {"http://example.com\n", false},
        {"http://example.com\r", false},
        {"http://exa\tmple.com", false},
        {"http://example.com\x7f", false},
        {std::string("http://example.com\0/x", 22), false},
        {"http://ex\xc3\xa4mple.com/\xe2\x82\xac", true}, // UTF-8 is no control byte
    };
    for (const Case &c : cases) {
        EXPECT_EQ(os_shell_url_is_web(c.text.data(), (u32)c.text.size()), c.ok) << c.text;
    }
    EXPECT_FALSE(os_shell_url_is_web(nullptr, 0));
}

// A stand-in xdg-open that appends what it was given and whether it runs in
// a session of its own, ending each call with "end".
struct XdgOpenStandIn : StandIns {
    std::string record = join("xdg-open.log");
    EnvGuard record_var{"JX_TEST_XDG_RECORD", record.c_str()};
    // Fields 5 and 6 of /proc/PID/stat are the process group and the session. A session id equal
    // to the script's own pid means that it leads a session, which is reported as "detached". The
    // lines are appended, so one record holds all calls of a test.
    XdgOpenStandIn() {
        write_script(join("xdg-open"),
                     "{ printf 'argc %s\\n' \"$#\"\n"
                     "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                     "  set -- $(cat /proc/$$/stat)\n"
                     "  [ \"$6\" = \"$$\" ] && echo detached || echo attached\n"
                     "  echo end; } >> \"$JX_TEST_XDG_RECORD\"\n");
    }
    // The record once `calls` calls have ended.
    std::vector<std::string> wait_calls(int calls) const {
        std::vector<std::string> lines;
        // The file is read again on each round, and a call counts only when its "end" line is
        // there, so a half-written record is not taken as complete. On a timeout the lines found
        // so far are returned for the comparison to fail on.
        wait_for([&] {
            lines = lines_of(read_file(record));
            int ends = 0;
            for (const std::string &l : lines) ends += l == "end";
            return ends >= calls;
        });
        return lines;
    }
};

TEST(ShellOpen, StartsXdgOpenDetachedWithTheTextAsOneArgument) {
    XdgOpenStandIn xdg;
    const char *texts[] = {
        "https://example.com/a b?c=1&d=$HOME;x",
        "/tmp/folder with blanks/it's \"quoted\" `x`",
        "-not-an-option",
    };
    std::vector<std::string> want;
    for (const char *t : texts) {
        EXPECT_TRUE(os_shell_open(t)) << t;
        // Each finished call adds four lines to want, so its size gives the number of calls done
        // so far: 0, 4 and 8 lines wait for call 1, 2 and 3.
        xdg.wait_calls((int)want.size() / 4 + 1); // one call at a time keeps the record in order
        want.insert(want.end(), {"argc 1", std::string("arg ") + t, "detached", "end"});
    }
    EXPECT_EQ(xdg.wait_calls(3), want);
}

TEST(ShellOpen, PathAndUrlVariantsRefuseWithoutStartingAnything) {
    XdgOpenStandIn xdg;
    // The slash and the filler add up to exactly OS_SHELL_PATH_MAX bytes, one more than fits
    // together with a terminator. Removing one byte further down gives the longest path that is
    // accepted.
    std::string long_path = "/" + std::string(OS_SHELL_PATH_MAX - 1, 'p');
    EXPECT_FALSE(os_shell_open_path(long_path.c_str())) << "1024 bytes";
    EXPECT_FALSE(os_shell_open_path(nullptr));
    int warned = count_in_log("os_shell_open_url: refused");
    // The text begins like a valid URL and hides a second one behind a newline. The length passed
    // leaves out the literal's own terminator.
    const char bad[] = "http://example.com/\nfile:///etc/passwd";
    EXPECT_FALSE(os_shell_open_url(bad, sizeof bad - 1));
    EXPECT_FALSE(os_shell_open_url("file:///etc/passwd", 18));
    EXPECT_EQ(count_in_log("os_shell_open_url: refused"), warned + 2);
    EXPECT_FALSE(os_shell_open(""));
    EXPECT_FALSE(os_shell_open(nullptr));

    long_path.pop_back();
    EXPECT_TRUE(os_shell_open_path(long_path.c_str())) << "1023 bytes";
    xdg.wait_calls(1);
    EXPECT_TRUE(os_shell_open_url("http://127.0.0.1:8765/index.html", 32));
    xdg.wait_calls(2);
    // Only the checked bytes are opened, whatever follows them.
    const char unterminated[] = {'h', 't', 't', 'p', ':', '/', '/', 'a', '/', '\n', 'x', ' ', 'y'};
    EXPECT_TRUE(os_shell_open_url(unterminated, 9));
    std::vector<std::string> lines = xdg.wait_calls(3);
    // Three calls of four lines each make 12. A refused call that had started something anyway
    // would add lines of its own here. Each call's argument is its second line, so they stand at
    // index 1, 5 and 9.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[1], "arg " + long_path);
    EXPECT_EQ(lines[5], "arg http://127.0.0.1:8765/index.html");
    EXPECT_EQ(lines[8], "argc 1");
    EXPECT_EQ(lines[9], "arg http://a/");
}

TEST(ShellOpen, FailsWhenXdgOpenIsMissing) {
    TempDir empty;
    // The search path is replaced and not extended, so an xdg-open installed on the machine is not
    // found either.
    EnvGuard path("PATH", empty.path.c_str());
    EXPECT_FALSE(os_shell_open("https://example.com"));
}

// ---- shortcuts ----

struct ShortcutFixture : testing::Test {
    // The two names below are built from dir, so it has to be declared before them. The caller
    // passes the .lnk name, and the entry is expected beside it with the ending .desktop.
    TempDir dir;
    std::string link = dir.join("menu/Tolvar Studio.lnk");
    std::string entry = dir.join("menu/Tolvar Studio.desktop");
};

TEST_F(ShortcutFixture, WritesADesktopEntryWithOnlyTheGivenKeys) {
    ASSERT_TRUE(os_create_shortcut(link.c_str(), "/opt/tolvar/tolvar-studio", nullptr, nullptr, nullptr, nullptr));
    // Keys whose value is null are left out entirely; they do not appear with an empty value.
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tolvar Studio\n"
                                "Exec=/opt/tolvar/tolvar-studio\nTerminal=false\n");
    struct stat st;
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "launchers must be executable";
    EXPECT_FALSE(std::ifstream(link).good()) << "no .lnk file";

    // The same link is written again, so the new entry has to replace the old one. The empty
    // argument text adds nothing to Exec, while folder, description and icon become Path, Comment
    // and Icon. The program is quoted because of the blank in its path.
    ASSERT_TRUE(os_create_shortcut(link.c_str(), "/opt/Tolvar Studio/Tolvar Studio", "", "/opt/Tolvar Studio",
                                   "Tolvar Studio", "/opt/Tolvar Studio/Tolvar Studio"));
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tolvar Studio\n"
                                "Comment=Tolvar Studio\nExec=\"/opt/Tolvar Studio/Tolvar Studio\"\n"
                                "Path=/opt/Tolvar Studio\nIcon=/opt/Tolvar Studio/Tolvar Studio\nTerminal=false\n");
}

TEST_F(ShortcutFixture, QuotesTheExecLineAndEscapesValues) {
    // Exec values are escaped twice. Quoting first puts a backslash before a quote, a dollar sign
    // or a backslash, and the entry format then doubles each backslash. So /opt/a$b\c turns into
    // "/opt/a\$b\\c" and is stored as "/opt/a\\$b\\\\c". A percent sign is doubled because Exec
    // uses it for field codes.
    struct Case {
        const char *target;
        const char *arguments;
        const char *folder;
        const char *exec;
        const char *path;
    } cases[] = {
        {"/opt/it's \"q\"/run", nullptr, "/a\\b", "Exec=\"/opt/it's \\\\\"q\\\\\"/run\"", "Path=/a\\\\b"},
        {"/opt/a$b\\c", nullptr, " lead", "Exec=\"/opt/a\\\\$b\\\\\\\\c\"", "Path=\\slead"},
        {"/opt/run", "--open \"my project\" 100% a\\\"b", "/x\ny",
         "Exec=/opt/run --open \"my project\" 100%% \"a\\\\\"b\"", "Path=/x\\ny"},
        {"/opt/50%/run", "\"\"", "/x", "Exec=/opt/50%%/run \"\"", "Path=/x"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(os_create_shortcut(link.c_str(), c.target, c.arguments, c.folder, nullptr, nullptr));
        std::vector<std::string> lines = lines_of(read_file(entry));
        // Header, Type, Version, Name, Exec, Path and Terminal make seven lines, which puts Exec
        // at index 4 and Path at index 5.
        ASSERT_EQ(lines.size(), 7u) << c.target;
        EXPECT_EQ(lines[4], c.exec) << c.target;
        EXPECT_EQ(lines[5], c.path) << c.target;
    }
}

TEST_F(ShortcutFixture, RefusesMissingOrOverlongPathsAndSkipsOverlongTexts) {
    EXPECT_FALSE(os_create_shortcut(nullptr, "/opt/run", nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(os_create_shortcut(link.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    // With the slash this is 1024 bytes. The same text is refused as a target or link path, but as
    // arguments or folder it is merely dropped.
    std::string long_text = "/" + std::string(1023, 'x');
    int target_lines = count_in_log("os_create_shortcut: target path too long");
    EXPECT_FALSE(os_create_shortcut(link.c_str(), long_text.c_str(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(count_in_log("os_create_shortcut: target path too long"), target_lines + 1);
    int link_lines = count_in_log("os_create_shortcut: lnk path too long");
    EXPECT_FALSE(os_create_shortcut(long_text.c_str(), "/opt/run", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(count_in_log("os_create_shortcut: lnk path too long"), link_lines + 1);

    std::string long_description(256, 'd');
    // All four optional texts are unusable here: three are too long, and the icon path is not
    // valid UTF-8. The call still succeeds, because the target alone is enough for a working
    // entry.
    ASSERT_TRUE(os_create_shortcut(link.c_str(), "/opt/run", long_text.c_str(), long_text.c_str(),
                                   long_description.c_str(), "/bad/\xff"));
    // Six lines are the header, Type, Version, Name, Exec and Terminal, so none of the four
    // optional texts left a line.
    EXPECT_EQ(lines_of(read_file(entry)).size(), 6u) << "each overlong or invalid text is left out";
}

// The entry read by GLib's desktop-entry launcher starts the target with
// exactly the arguments given, however they are quoted. (No "%" in the
// program's folder: GLib looks the program up before it expands "%%".)
TEST_F(ShortcutFixture, LaunchesWithTheExactArgumentsThroughGio) {
    if (system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
    // The folder name combines both kinds of quotes, a dollar sign and a backslash, so the program
    // path needs the same care as the arguments.
    std::string odd = dir.join("it's \"odd\" $x\\y");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    std::string target = odd + "/rec";
    std::string out = dir.join("argv.txt");
    // The script writes to a temporary name and renames it when done. The rename makes the file
    // appear with its full content, so waiting for its existence is enough.
    write_script(target, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" + out + ".tmp\"\nmv \"" + out +
                             ".tmp\" \"" + out + "\"\n");
    // The %f would be replaced by a file name if it reached Exec as a field code; it has to arrive
    // as plain text. The same holds for $HOME and `id`, which no shell may expand.
    ASSERT_TRUE(os_create_shortcut(link.c_str(), target.c_str(), "\"a b\" 100% $HOME `id` \\\"q\\\" 'x' %f",
                                   nullptr, nullptr, nullptr));
    // The entry path contains a blank, so it is quoted for the shell that system starts. The
    // display variables are removed so that the launch does not depend on a desktop session.
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY gio launch '" + entry + "' >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return std::ifstream(out).good(); }));
    EXPECT_EQ(read_file(out), "[a b]\n[100%]\n[$HOME]\n[`id`]\n[\"q\"]\n['x']\n[%f]\n");
}

// ---- pickers ----

// A stand-in zenity that records its arguments and then behaves as
// JX_TEST_ZENITY_MODE says.
struct PickFixture : testing::Test {
    // Declared first because the file names below lie in its folder, and its PATH setting has to
    // be in place before a picker is started.
    StandIns bin;
    std::string args = bin.join("zenity.args");
    std::string go = bin.join("go");
    EnvGuard args_var{"JX_TEST_ZENITY_ARGS", args.c_str()};
    EnvGuard go_var{"JX_TEST_ZENITY_GO", go.c_str()};
    std::string process = bin.join("zenity.process");
    EnvGuard process_var{"JX_TEST_ZENITY_PROCESS", process.c_str()};
    void SetUp() override {
        // The mode is read when the script runs, so a test can change it between picks. Arguments
        // and process details are written before the mode is acted on and are therefore complete
        // once a pick has ended. $$ stays the pid of the main shell inside $( ), so the
        // descriptors listed are the picker's own and not those of the subshell.
        write_script(bin.join("zenity"),
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$JX_TEST_ZENITY_ARGS\"\n"
                     "fds=$(for fd in 0 1 2; do echo \"fd $fd $(readlink /proc/$$/fd/$fd)\"; done)\n"
                     "set -- $(cat /proc/$$/stat)\n"
                     "printf 'pgrp %s\\nsid %s\\n%s\\n' \"$5\" \"$6\" \"$fds\" > \"$JX_TEST_ZENITY_PROCESS\"\n"
                     "case \"$JX_TEST_ZENITY_MODE\" in\n"
                     "wait) while [ ! -e \"$JX_TEST_ZENITY_GO\" ]; do sleep 0.01; done\n"
                     "      printf '%s\\n' \"$JX_TEST_ZENITY_PATH\";;\n"
                     "path) printf '%s\\n' \"$JX_TEST_ZENITY_PATH\";;\n"
                     "cancel) exit 1;;\n"
                     "flood) exec head -c 200000 /dev/zero;;\n"
                     "fail) exit 5;;\n"
                     "esac\n");
    }
};

TEST_F(PickFixture, DeliversThePathOnceAndRefusesASecondPickMeanwhile) {
    EnvGuard mode("JX_TEST_ZENITY_MODE", "wait");
    EnvGuard path("JX_TEST_ZENITY_PATH", "/home/u/My \"Projects\"\\x");
    char out[256];
    EXPECT_EQ(os_pick_poll(out, sizeof out), OS_PICK_NONE);
    ASSERT_TRUE(os_pick_folder_begin("Add local project", nullptr));
    // One pick can be open at a time, and files and folders share that place. Both attempts are
    // refused while the script still waits for its go file, which is what keeps the first pick
    // pending.
    EXPECT_FALSE(os_pick_folder_begin("again", nullptr));
    EXPECT_FALSE(os_pick_file_begin("again", nullptr, "Images", "*.png"));
    EXPECT_EQ(os_pick_poll(out, sizeof out), OS_PICK_PENDING);

    std::ofstream(go).put('1');
    EXPECT_EQ(wait_pick(out, sizeof out), OS_PICK_PICKED);
    // The quotes and backslashes come through untouched, and the newline that ends the script's
    // output is not part of the path.
    EXPECT_STREQ(out, "/home/u/My \"Projects\"\\x");
    EXPECT_EQ(os_pick_poll(out, sizeof out), OS_PICK_NONE) << "the outcome is reported once";

    // This second setting replaces "wait" for the rest of the test, so the next pick ends without
    // a go file.
    EnvGuard now("JX_TEST_ZENITY_MODE", "path");
    ASSERT_TRUE(os_pick_folder_begin("Add local project", nullptr)) << "a new pick after the outcome";
    EXPECT_EQ(wait_pick(out, sizeof out), OS_PICK_PICKED);
}

TEST_F(PickFixture, PassesTitleFolderAndFilterAsSeparateArguments) {
    EnvGuard mode("JX_TEST_ZENITY_MODE", "path");
    EnvGuard path("JX_TEST_ZENITY_PATH", "/x");
    // 1024 bytes is too long for a start folder. The dialog still opens, just without the
    // --filename argument.
    std::string long_folder(1024, 'f');
    struct Case {
        bool files;
        const char *title, *folder, *filter_name, *filter_pattern;
        std::vector<std::string> want;
    } cases[] = {
        {true, "Choose an icon", "/home/u/my game", "Images", "*.png;*.jpg;*.jpeg",
         {"--file-selection", "--title=Choose an icon", "--filename=/home/u/my game/",
          "--file-filter=Images | *.png *.jpg *.jpeg"}},
        {false, "Choose project location", "/home/u/", nullptr, nullptr,
         {"--file-selection", "--directory", "--title=Choose project location", "--filename=/home/u/"}},
        {true, nullptr, "", "Images", "*.png;\xff.jpg", {"--file-selection"}}, // invalid UTF-8: no filter
        {true, "t", long_folder.c_str(), "Images", "*.png", // an overlong folder is left out
         {"--file-selection", "--title=t", "--file-filter=Images | *.png"}},
    };
    for (const Case &c : cases) {
        // Each round can begin a new pick only because wait_pick took the outcome of the one
        // before.
        ASSERT_TRUE(c.files ? os_pick_file_begin(c.title, c.folder, c.filter_name, c.filter_pattern)
                            : os_pick_folder_begin(c.title, c.folder));
        char out[16];
        ASSERT_EQ(wait_pick(out, sizeof out), OS_PICK_PICKED);
        EXPECT_EQ(lines_of(read_file(args)), c.want) << (c.title ? c.title : "(no title)");
    }
}

// The picker talks only through its output and exit code, and stays in the
// hub's process group and session like any dialog the hub opens.
TEST_F(PickFixture, PickerStaysInTheHubsGroupWithOnlyItsOutputConnected) {
    EnvGuard mode("JX_TEST_ZENITY_MODE", "path");
    EnvGuard path("JX_TEST_ZENITY_PATH", "/x");
    ASSERT_TRUE(os_pick_folder_begin("Choose", nullptr));
    char out[16];
    ASSERT_EQ(wait_pick(out, sizeof out), OS_PICK_PICKED);
    std::vector<std::string> lines = lines_of(read_file(process));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "pgrp " + std::to_string(getpgrp()));
    EXPECT_EQ(lines[1], "sid " + std::to_string(getsid(0)));
    EXPECT_EQ(lines[2], "fd 0 /dev/null");
    // Only the start of the text is compared, since the number in a pipe's name differs from run
    // to run.
    EXPECT_EQ(lines[3].rfind("fd 1 pipe:", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "fd 2 /dev/null");
}

TEST_F(PickFixture, CancelAndMissingPickerEndCancelledWithoutALogLine) {
    int logged = count_in_log("os_pick_poll");
    char out[64] = "untouched";
    {
        EnvGuard mode("JX_TEST_ZENITY_MODE", "cancel");
        ASSERT_TRUE(os_pick_file_begin("Choose an icon", nullptr, "Images", "*.png"));
        EXPECT_EQ(wait_pick(out, sizeof out), OS_PICK_CANCELLED);
    }
    {
        TempDir empty;
        EnvGuard path("PATH", empty.path.c_str());
        // A missing picker is not reported by the begin call; it shows up at the poll as a
        // cancelled pick, so callers have one place to handle both.
        ASSERT_TRUE(os_pick_folder_begin("Choose", nullptr));
        EXPECT_EQ(wait_pick(out, sizeof out), OS_PICK_CANCELLED);
    }
    EXPECT_EQ(os_pick_poll(out, sizeof out), OS_PICK_NONE);
    // A cancelled pick writes nothing to the buffer, so a path the caller already had in it
    // survives.
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(count_in_log("os_pick_poll"), logged);
}

TEST_F(PickFixture, FailuresEndCancelledWithTheirLogLine) {
    struct Case {
        const char *mode;
        u32 size;
        const char *line;
    } cases[] = {
        {"flood", 256, "os_pick_poll: zenity output (path too long?) failed (hr "},
        {"fail", 256, "os_pick_poll: zenity failed (hr 5)"},
        {"path", 15, "os_pick_poll: path too long (15 bytes)"}, // the caller's buffer
    };
    // The path is 15 bytes long and needs 16 with its terminator, so a buffer of 15 is the largest
    // one that is still too small.
    EnvGuard path("JX_TEST_ZENITY_PATH", "/home/u/a/b/c/d");
    for (const Case &c : cases) {
        EnvGuard mode("JX_TEST_ZENITY_MODE", c.mode);
        // The count is taken per case, since earlier rounds and tests have already written to the
        // same log.
        int logged = count_in_log(c.line);
        ASSERT_TRUE(os_pick_folder_begin("Choose", nullptr)) << c.mode;
        std::vector<char> out(c.size);
        EXPECT_EQ(wait_pick(out.data(), c.size), OS_PICK_CANCELLED) << c.mode;
        EXPECT_EQ(count_in_log(c.line), logged + 1) << c.mode;
    }
}
