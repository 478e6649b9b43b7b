// The hub installing itself into a temporary folder with its ".desktop"
// entries, recognising an installed copy, and the start-up retirement of the
// old agent hook.
#include <gtest/gtest.h>

#include "hub/backend/hub_agent_hooks.h"
#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_self_install.h"
#include "hub/hub_test_util.h"
#include "lib/crypto.h"
#include "os/os_files.h"

using namespace hub_test;

// Drives the hub's self-install and its hook retirement against real files in temporary folders,
// then reads the results back from disk. The fixture redirects the XDG folders and the running
// program's path into the World's folder, so `w` must stay the first member: the other
// initialisers read its path. An install goes in three steps: the call queues work for the file
// thread, a poll takes the answer into toast and choice, and a further wait lets the settings
// reach disk. The hook tests build old layouts by hand, run the retirement and compare what is
// left.
struct SelfInstall : ::testing::Test {
    World w;
    EnvGuard xdg_data{"XDG_DATA_HOME", (w.dir.path + "/xdg").c_str()};
    EnvGuard xdg_desktop{"XDG_DESKTOP_DIR", (w.dir.path + "/Desktop").c_str()};
    std::string exe = w.dir.path + "/downloads/tolvar-studio";
    std::string menu_entry = w.dir.path + "/xdg/applications/Tolvar Studio.desktop";
    std::string desktop_entry = w.dir.path + "/Desktop/Tolvar Studio.desktop";
    HubBackend &b() { return w.hub(); }

    void SetUp() override {
        write_text(exe, "new program\n");
        hub_self_install_test_set_exe(exe.c_str());
    }
    void TearDown() override {
        // The path override and the slow-disk setting outlive the fixture object, so both are
        // cleared here even when a test stopped early on an ASSERT.
        hub_self_install_test_set_exe(nullptr);
        os_files_test_set_slow(nullptr, 0);
    }
    // Clicks Install and takes the answer as the next frames do, once the
    // file thread ran the install and the settings' save behind it.
    void install(const char *folder, bool desktop_shortcut) {
        // The poll must sit between the two waits: the first lets the install finish, the poll
        // takes its answer, and the second covers the save that follows. An ASSERT failing here
        // leaves only this helper, and the calling test goes on.
        hub_self_install(&b(), folder, desktop_shortcut);
        ASSERT_TRUE(hub_file_work_wait_all(60000));
        hub_self_install_poll(&b());
        EXPECT_FALSE(hub_self_install_busy(&b()));
        ASSERT_TRUE(hub_file_work_wait_all(60000));
    }
};

// What desktop-file-validate says of the entry (its errors, warnings and
// hints, and its exit status when not 0): empty for a clean entry; false
// when the tool is not installed.
static bool validate_entry(const std::string &path, std::string *said) {
    char found[512];
    if (!os_find_on_path("desktop-file-validate", found, sizeof found)) return false;
    // The entry's file name contains a space, hence the quotes. popen pipes standard output only,
    // so 2>&1 is needed to catch messages written to standard error.
    std::string command = std::string(found) + " '" + path + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return false;
    said->clear();
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) said->append(buf, n);
    int status = pclose(p);
    // A tool that fails without printing anything still leaves `said` non-empty, so the caller's
    // comparison with "" fails as it should.
    if (status != 0) *said += "exit status " + std::to_string(status);
    return true;
}

TEST_F(SelfInstall, CopiesTheProgramAndMakesItsEntries) {
    w.start();
    char folder[512];
    ASSERT_TRUE(hub_self_install_default_dir(folder, sizeof folder));
    EXPECT_EQ(std::string(folder), w.dir.path + "/appdata/Programs/Tolvar");
    // An older copy already lies at the target, so finding "new program" there later proves that
    // the install replaces an existing file.
    write_text(std::string(folder) + "/Tolvar Studio", "old program\n");

    // The click makes no file call: the install waits on the file thread,
    // the screen saying so, however slow the disk.
    os_files_test_set_slow(w.dir.path.c_str(), 100);
    hub_self_install(&b(), folder, false);
    EXPECT_TRUE(hub_self_install_busy(&b()));
    EXPECT_STREQ(b().install_choice, "") << "not installed before the disk said so";
    // This call asks for a desktop shortcut and the first did not. Were it queued as well, the
    // desktop entry would exist and the check for its absence further down would fail.
    hub_self_install(&b(), folder, true); // a second click while it runs does nothing
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    os_files_test_set_slow(nullptr, 0);
    hub_self_install_poll(&b());
    EXPECT_FALSE(hub_self_install_busy(&b()));
    // hub.jxt is read below, and the poll's change of choice reaches it through the file thread,
    // so this second wait has to come first.
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    EXPECT_STREQ(b().toast, "Installed \xE2\x80\x94 find \"Tolvar Studio\" in the applications menu");
    EXPECT_EQ(b().toast_error, 0u);
    EXPECT_EQ(b().phase, HUB_PHASE_MAIN);
    EXPECT_STREQ(b().install_choice, "installed");
    EXPECT_NE(read_text(w.root + "/hub.jxt").find("install_choice \"installed\""), std::string::npos);
    std::string installed = std::string(folder) + "/Tolvar Studio";
    EXPECT_EQ(read_text(installed), "new program\n");
    std::string entry = read_text(menu_entry);
    EXPECT_NE(entry.find("Name=Tolvar Studio\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Path=" + std::string(folder) + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec="), std::string::npos) << entry;
    // The menus find the icon by its name in the user's icon theme; a path
    // to the program would show a generic icon.
    EXPECT_NE(entry.find("\nIcon=tolvar-studio\n"), std::string::npos) << entry;
    // The leading newline ties the match to a key at the start of a line, so the same text inside
    // another value does not count.
    size_t comment = entry.find("\nComment=");
    ASSERT_NE(comment, std::string::npos) << entry;
    EXPECT_EQ(entry.find("\nComment=Tolvar Studio\n"), std::string::npos) << "Comment repeats the Name: " << entry;
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        std::string size = std::to_string(side) + "x" + std::to_string(side);
        std::string icon = w.dir.path + "/xdg/icons/hicolor/" + size + "/apps/tolvar-studio.png";
        std::string png = read_text(icon);
        // A PNG has an 8-byte signature, then the header chunk's 4-byte length and 4-byte type, so
        // width starts at byte 16 and height at byte 20. Reading both takes 24 bytes.
        ASSERT_GE(png.size(), 24u) << icon;
        EXPECT_EQ(png.substr(1, 3), "PNG") << icon;
        // PNG numbers are big-endian. The cast to u8 comes first because a signed char of 0x80 or
        // more would spread its sign bits over the result. For side 256 the bytes are 0, 0, 1, 0,
        // giving 1 << 8 = 256.
        auto be32 = [&](size_t at) {
            return (u32)(u8)png[at] << 24 | (u32)(u8)png[at + 1] << 16 | (u32)(u8)png[at + 2] << 8 | (u32)(u8)png[at + 3];
        };
        EXPECT_EQ(be32(16), (u32)side) << icon << ": width";
        EXPECT_EQ(be32(20), (u32)side) << icon << ": height";
    }
    EXPECT_FALSE(fs::exists(desktop_entry));
    std::string said;
    if (validate_entry(menu_entry, &said)) EXPECT_EQ(said, "") << entry;
    else printf("desktop-file-validate is not installed: the entry's format is not checked\n");

    // Installing again over the finished copy must succeed too, and the desktop entry must match
    // the menu entry byte for byte.
    install(folder, true);
    EXPECT_EQ(read_text(desktop_entry), entry);
}

TEST_F(SelfInstall, FailuresStopAtTheirStep) {
    w.start();
    // A regular file used as a parent folder makes creating "file/inside" fail whatever the user's
    // permissions.
    write_text(w.dir.path + "/file", "x");
    hub_copy(b().install_choice, "");
    install((w.dir.path + "/file/inside").c_str(), false);
    EXPECT_STREQ(b().toast, "install failed \xE2\x80\x94 couldn't create the folder");
    EXPECT_EQ(b().toast_error, 1u);
    EXPECT_STREQ(b().install_choice, "");

    // An empty or relative folder would be taken from wherever the hub runs.
    for (const char *folder : {"", "Programs/Tolvar", "./here"}) {
        // Each round expects the same message, so the toast is emptied first; otherwise the
        // previous round's text would satisfy the check.
        hub_copy(b().toast, "");
        install(folder, false);
        EXPECT_STREQ(b().toast, "install failed \xE2\x80\x94 couldn't create the folder") << folder;
        EXPECT_STREQ(b().install_choice, "") << folder;
        EXPECT_FALSE(fs::exists("Programs") || fs::exists("here")) << folder;
    }
    EXPECT_FALSE(fs::exists(menu_entry));

    // Nothing is written at this path, so the folder step succeeds and the copy fails. The menu
    // entry must still be absent, which means entries are made only after the copy.
    std::string missing = w.dir.path + "/missing";
    hub_self_install_test_set_exe(missing.c_str());
    install((w.dir.path + "/here").c_str(), false);
    EXPECT_STREQ(b().toast, "install failed \xE2\x80\x94 couldn't copy the program");
    EXPECT_FALSE(fs::exists(menu_entry));
}

TEST_F(SelfInstall, RecognisesAnInstalledCopy) {
    // The default folder ends in "Programs/Tolvar"; this path differs from it only in letter case
    // and must still be recognised.
    std::string other_case = w.dir.path + "/appdata/PROGRAMS/tolvar/Tolvar Studio";
    write_text(other_case, "x");
    hub_self_install_test_set_exe(other_case.c_str());
    EXPECT_TRUE(hub_self_install_detect());
    w.start();
    EXPECT_STREQ(b().install_choice, "installed");
    EXPECT_NE(read_text(w.root + "/hub.jxt").find("installed"), std::string::npos);

    hub_self_install_test_set_exe(exe.c_str());
    EXPECT_FALSE(hub_self_install_detect());
    EnvGuard no_local("LOCALAPPDATA", nullptr), no_xdg("XDG_DATA_HOME", nullptr), no_home("HOME", nullptr);
    // With the three variables unset there is no base for a default folder. The preset text shows
    // that a failing call leaves the caller's buffer alone.
    char folder[64] = "untouched";
    EXPECT_FALSE(hub_self_install_default_dir(folder, sizeof folder));
    EXPECT_STREQ(folder, "untouched");
    EXPECT_FALSE(hub_self_install_detect());
}

TEST_F(SelfInstall, ChoosingToKeepItWhereItIs) {
    w.start();
    EXPECT_TRUE(hub_self_install_choose(&b(), "standalone-and-more-than-15"));
    // The choice is cut to 15 characters, "standalone" (10) plus "-and-" (5), and the call still
    // reports success.
    EXPECT_STREQ(b().install_choice, "standalone-and-");
    // A settings file that cannot be written.
    hub_copy(b().settings_path, (w.dir.path + "/no/such/\0").c_str());
    // A regular file named "no" blocks the folder "no/such", so the save cannot create its path.
    write_text(w.dir.path + "/no", "file");
    // Written by the file thread: its failure is told in the toast once known.
    hub_self_install_choose(&b(), "standalone");
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    w.frame();
    EXPECT_STREQ(b().toast, "failed to save Tolvar Studio settings");
}

// ---- the old agent hook ----

// Every path under `root` with its kind and bytes, to compare two states.
static std::string snapshot(const std::string &root) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string line = it->path().string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be recorded by its target's bytes and look like a plain copy.
        if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) line += " = " + read_text(it->path().string());
        lines.push_back(line);
    }
    // Directory iteration has no defined order, so without sorting two equal trees could give
    // different texts.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    return all;
}

TEST(AgentHooks, RetiresTheOldLayoutOnce) {
    setup();
    TempDir d;
    std::string engines = d.join("engines"), data = d.join("data");
    auto engine = [&](const std::string &name) { return engines + "/" + name; };
    // A: the whole old layout; B: its script is a link; C: no Codex file.
    for (const char *name : {"A", "C"}) {
        write_text(engine(name) + "/.claude/hooks/jx_telemetry.py", "old");
        write_text(engine(name) + "/.claude/hooks/test_jx_telemetry.py", "old test");
        write_text(engine(name) + "/.claude/hooks/_dispatch.py", "current");
        write_text(engine(name) + "/.claude/settings.json", "{old}");
    }
    write_text(engine("A") + "/.codex/hooks.json", "{old codex}");
    write_text(d.join("elsewhere/jx_telemetry.py"), "outside");
    write_text(engine("B") + "/.claude/settings.json", "{old}");
    fs::create_directories(engine("B") + "/.claude/hooks");
    fs::create_symlink(d.join("elsewhere/jx_telemetry.py"), engine("B") + "/.claude/hooks/jx_telemetry.py");
    write_text(data + "/telemetry/agent/spool/1.bin", "x");
    write_text(data + "/telemetry/keep.bin", "x");
    std::string linked = d.join("projects/linked"), regular = d.join("projects/regular");
    fs::create_directories(linked + "/.claude/hooks");
    fs::create_symlink(d.join("elsewhere/jx_telemetry.py"), linked + "/.claude/hooks/jx_telemetry.py");
    // This link has a script's name but points to a folder. Only the link may go; the folder's
    // content is checked afterwards.
    fs::create_directory_symlink(d.join("elsewhere"), linked + "/.claude/hooks/test_jx_telemetry.py");
    write_text(regular + "/.claude/hooks/jx_telemetry.py", "mine");
    // The empty and null entries count towards the 4 passed below, so the retirement has to step
    // over both.
    const char *projects[] = {linked.c_str(), regular.c_str(), "", nullptr};

    hub_agent_hooks_retire(data.c_str(), engines.c_str(), projects, 4);
    u32 claude_len = 0, codex_len = 0;
    std::string claude(hub_agent_hook_text(0, &claude_len)), codex(hub_agent_hook_text(1, &codex_len));
    // The exact lengths pin the built-in texts: an edit that changes a text's size must change the
    // number here too.
    EXPECT_EQ(claude_len, 764u);
    EXPECT_EQ(codex_len, 3550u);
    EXPECT_EQ(read_text(engine("A") + "/.claude/settings.json"), claude);
    EXPECT_EQ(read_text(engine("A") + "/.codex/hooks.json"), codex);
    EXPECT_EQ(read_text(engine("C") + "/.claude/settings.json"), claude);
    EXPECT_FALSE(fs::exists(engine("C") + "/.codex"));
    for (const char *name : {"A", "C"}) {
        EXPECT_FALSE(fs::exists(engine(name) + "/.claude/hooks/jx_telemetry.py")) << name;
        EXPECT_FALSE(fs::exists(engine(name) + "/.claude/hooks/test_jx_telemetry.py")) << name;
        EXPECT_TRUE(fs::exists(engine(name) + "/.claude/hooks/_dispatch.py")) << name;
    }
    EXPECT_EQ(read_text(engine("B") + "/.claude/settings.json"), "{old}");
    EXPECT_FALSE(fs::exists(data + "/telemetry/agent"));
    EXPECT_TRUE(fs::exists(data + "/telemetry/keep.bin"));
    // is_symlink looks at the link itself, while exists would follow it to the target. In projects
    // the links are removed, and the regular file with the same name keeps its content.
    EXPECT_FALSE(fs::is_symlink(linked + "/.claude/hooks/jx_telemetry.py"));
    EXPECT_FALSE(fs::is_symlink(linked + "/.claude/hooks/test_jx_telemetry.py"));
    EXPECT_EQ(read_text(d.join("elsewhere/jx_telemetry.py")), "outside");
    EXPECT_EQ(read_text(regular + "/.claude/hooks/jx_telemetry.py"), "mine");
    EXPECT_FALSE(fs::exists(engine("A") + "/.claude/settings.json.jxretire.tmp"));

    std::string before = snapshot(d.path);
    // A second run over the retired layout must change nothing. The snapshot compares paths, link
    // targets and bytes, not file times.
    hub_agent_hooks_retire(data.c_str(), engines.c_str(), projects, 4);
    EXPECT_EQ(snapshot(d.path), before);
}

TEST(AgentHooks, ConfigurationTexts) {
    setup();
    u32 len = 0;
    std::string codex(hub_agent_hook_text(1, &len));
    // Every line ends with CR LF; each event's encoded script names it.
    EXPECT_EQ(codex.find("\n"), codex.find("\r\n") + 1);
    // Counting bare line feeds alone would also pass on a text without any line end. The
    // comparison above rules that out: with nothing found, npos + 1 wraps to 0 and differs from
    // npos.
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < codex.size(); i++)
        if (codex[i] == '\n') (i && codex[i - 1] == '\r' ? crlf : lf)++;
    EXPECT_EQ(lf, 0u);
    const std::string marker = "-EncodedCommand ";
    size_t at = codex.find(marker);
    ASSERT_NE(at, std::string::npos);
    size_t end = codex.find('"', at);
    std::string b64 = codex.substr(at + marker.size(), end - at - marker.size());
    // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the input is always
    // enough.
    std::vector<u8> bytes(b64.size());
    u32 n = 0;
    ASSERT_TRUE(crypto_base64_decode(b64.data(), (u32)b64.size(), bytes.data(), (u32)bytes.size(), &n));
    std::string script;
    // PowerShell's -EncodedCommand takes UTF-16LE, so the low byte of each pair is kept: 0x50 0x00
    // becomes 'P'. This suits ASCII scripts only. The i + 1 < n bound drops an odd last byte.
    for (u32 i = 0; i + 1 < n; i += 2) script += (char)bytes[i];
    EXPECT_NE(script.find("'.claude/hooks/_dispatch.py') PreToolUse; exit $LASTEXITCODE"), std::string::npos) << script;
}

TEST(AgentHooks, RunsAtStartUp) {
    World w;
    // The old file has to exist before start(), since the retirement under test runs as part of
    // starting up.
    write_text(w.root + "/telemetry/agent/a.bin", "x");
    w.start();
    EXPECT_FALSE(fs::exists(w.root + "/telemetry/agent"));
}
