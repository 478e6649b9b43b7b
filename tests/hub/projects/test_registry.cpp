/*
 * Tests the hub's project list: how it is saved to projects.jxt in the data root, read back,
 * repaired or set aside, and what may enter it. Most tests share a fixture that holds a world and
 * reaches its backend; they register folders, look at the text on disk or put their own text
 * there, and then load again. A save can still be queued on the file thread when a test goes on,
 * so the fixture's reload drains that thread before it reads. The rest covers reading a single
 * project file, comparing version strings, the state left by init, and the indices that must
 * follow the table when a project is removed.
 */
#include <gtest/gtest.h>

#include "hub/hub_test_util.h"

using namespace hub_test;

// A backend over the world's data root without the entry points.
struct Registry : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so no list, log or folder is carried
    // from one test to the next.
    World w;
    HubBackend &b() { return w.hub(); }
    void SetUp() override { w.start(); }
    // Plays the part of a restart within one process. The wait has to come first, or the load
    // could read the file before a queued save has reached it. The count is then zeroed so that
    // what a test finds afterwards came from disk and not from the table in memory. The load's
    // result is dropped here; tests that need it call the load themselves.
    void reload() {
        hub_file_work_wait_all(60000); // the saves are the file thread's
        b().project_count = 0;
        hub_projects_registry_load(&b());
    }
};

// Checks both directions against exact text, so a change of key order, spacing or quoting in the
// saved list fails here even if the loader could still read it.
TEST_F(Registry, WritesTheDocumentAndReadsItBack) {
    std::string a = w.add_project_folder("Alpha"), c = w.add_project_folder("Beta");
    ASSERT_EQ(hub_projects_register(&b(), a.c_str(), nullptr), HUB_REGISTER_ADDED);
    ASSERT_EQ(hub_projects_register(&b(), c.c_str(), nullptr), HUB_REGISTER_ADDED);
    // Only the first project gets settings. The second stays at its defaults, which shows what a
    // default looks like in each side array.
    HubProjectEntry &first = b().projects[0];
    hub_copy(first.run_target, "wasm");
    first.release = 1;
    first.publish_target = 3;
    first.multi_thread = 1;
    hub_projects_registry_save(&b());
    // The settings are not stored inside a project's block but in arrays beside the list, matched
    // by position. For the first project publish_target 3 becomes "web", release 1 becomes
    // "release" and multi_thread 1 becomes "multi"; the second project's zeros are written as
    // empty strings, so release 0 is saved as "" and not as "debug".
    std::string want = "type HubRegistryBlob\nversion 1\n---\nprojects 2\n  name \"Alpha\"\n  path \"" + a +
                       "\"\n\n  name \"Beta\"\n  path \"" + c +
                       "\"\nrun_targets 2 \"wasm\" \"\"\ndevice_udids 2 \"\" \"\"\nrun_builds 2 \"release\" \"\"\n"
                       "publish_platforms 2 \"web\" \"\"\npublish_threads 2 \"multi\" \"\"\nai_tools 2 \"\" \"\"\n";
    EXPECT_EQ(read_text(w.root + "/projects.jxt"), want);
    // The temporary name must be gone once the save is through; a leftover would mean that the
    // last step did not happen.
    EXPECT_FALSE(fs::exists(w.root + "/projects.jxt.tmp"));

    reload();
    ASSERT_EQ(b().project_count, 2u);
    EXPECT_STREQ(b().projects[0].run_target, "wasm");
    EXPECT_EQ(b().projects[0].release, 1u);
    EXPECT_EQ(b().projects[0].publish_target, 3u);
    EXPECT_EQ(b().projects[0].multi_thread, 1u);
    EXPECT_EQ(b().projects[1].release, 0u);
    EXPECT_STREQ(b().projects[1].folder, c.c_str());
}

// A side array may hold fewer values than there are projects, or be absent altogether, and the
// list must still load. The projects without a value get the default.
TEST_F(Registry, ShortSideArraysAndAnotherHostsDesktopTarget) {
    std::string a = w.add_project_folder("A"), c = w.add_project_folder("B");
    // Two projects, but one run target and one publish platform; the device, thread and tool
    // arrays are left out.
    write_text(w.root + "/projects.jxt",
               "type HubRegistryBlob\nversion 1\n---\nprojects 2\n  name \"A\"\n  path \"" + a + "\"\n\n  name \"B\"\n"
               "  path \"" + c + "\"\nrun_targets 1 \"windows\"\nrun_builds 2 \"debug\" \"release\"\n"
               "publish_platforms 1 \"windows\"\n");
    reload();
    ASSERT_EQ(b().project_count, 2u);
    // A stored desktop target of another system turns into this host's own, so "windows" reads
    // back as "linux". The second project has no stored value and stays empty instead of being
    // given the host's name.
    EXPECT_STREQ(b().projects[0].run_target, "linux");
    EXPECT_STREQ(b().projects[1].run_target, "");
    EXPECT_EQ(b().projects[0].release, 0u);
    EXPECT_EQ(b().projects[1].release, 1u);
    // Publishing is not tied to the host, so here "windows" is kept, as value 4, and the missing
    // second value gives 0.
    EXPECT_EQ(b().projects[0].publish_target, 4u);
    EXPECT_EQ(b().projects[1].publish_target, 0u);
}

TEST_F(Registry, DamagedFileIsReportedKeptAsideAndReplacedByTheNextSave) {
    // Cut short on disk, before the header's end.
    std::string damaged("type HubRegistryBlob\nvers\0\0\0", 28);
    // The 28 bytes are 25 of text and three NULs. The length is given explicitly because a string
    // built from the bare literal would end at the first NUL.
    write_text(w.root + "/projects.jxt", damaged);
    LogSince log;
    // Called directly, not through reload, because the returned false is part of what is checked.
    EXPECT_FALSE(hub_projects_registry_load(&b()));
    EXPECT_EQ(b().project_count, 0u);
    EXPECT_STREQ(b().run_message, "registry file is corrupt");
    EXPECT_TRUE(log.has("hub: failed to parse " + w.root + "/projects.jxt"));
    // The search is by prefix because the rest of the name is chosen when the file is set aside.
    std::vector<std::string> aside = names_beginning(w.root, "projects.jxt.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(w.root + "/" + aside[0]), damaged);

    std::string a = w.add_project_folder("Fresh");
    ASSERT_EQ(hub_projects_register(&b(), a.c_str(), nullptr), HUB_REGISTER_ADDED);
    reload();
    ASSERT_EQ(b().project_count, 1u);
    EXPECT_STREQ(b().projects[0].name, "Fresh");
    // The copy set aside must survive a later save and load byte for byte, since it is what the
    // old list could be recovered from.
    EXPECT_EQ(read_text(w.root + "/" + aside[0]), damaged);
}

// A list cut short in the middle of a quoted value (a copy broken off, a
// full disk) is not read up to the cut: the half path would be saved back
// and the project lost from the list for good. It goes the way of any list
// that cannot be read: kept aside, named in the log with the line.
TEST_F(Registry, AListCutInsideAQuotedValueIsKeptAsideNotSavedBack) {
    std::string path = w.root + "/projects.jxt";
    std::string alpha = w.add_project_folder("Alpha"), beta = w.add_project_folder("Beta");
    ASSERT_EQ(hub_projects_register(&b(), alpha.c_str(), nullptr), HUB_REGISTER_ADDED);
    ASSERT_EQ(hub_projects_register(&b(), beta.c_str(), nullptr), HUB_REGISTER_ADDED);
    // A valid list of two projects, which serves both as the source of each cut and as the text
    // put back afterwards.
    std::string whole = read_text(path);
    struct Cut {
        const char *inside;
        // The line the log must name, counted from 1 over the whole file: three header lines, the
        // "projects 2" line, two lines for Alpha, a blank, then Beta's name on 8 and path on 9,
        // and run_targets on 10.
        u32 line;
    };
    const Cut cuts[] = {
        {"  path \"" , 9},   // the second project's path, half written
        {"  name \"B", 8},   // its name
        {"run_targets 2 \"\" \"", 10},
    };
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.inside);
        // Copies from the cut before are removed, so that finding exactly one below proves that
        // this load made it.
        for (const std::string &n : names_beginning(w.root, "projects.jxt.unreadable-")) fs::remove(w.root + "/" + n);
        // The search runs from the end because the path key occurs once per project, and the
        // second project's is the one wanted.
        size_t at = whole.rfind(c.inside);
        ASSERT_NE(at, std::string::npos);
        // The path cut goes six characters past the opening quote, so a believable but wrong path
        // is left. The other two stop right where the searched text ends: after the B of the name,
        // or just after an opening quote.
        size_t cut_at = at + strlen(c.inside) + (c.line == 9 ? 6 : 0);
        std::string cut = whole.substr(0, cut_at);
        write_text(path, cut);

        LogSince log;
        // The table still holds two projects at this point, so the load itself has to bring the
        // count down to 0 when it refuses the file.
        EXPECT_FALSE(hub_projects_registry_load(&b()));
        EXPECT_EQ(b().project_count, 0u) << "nothing is taken from a list cut short";
        std::vector<std::string> aside = names_beginning(w.root, "projects.jxt.unreadable-");
        ASSERT_EQ(aside.size(), 1u);
        std::string kept = w.root + "/" + aside[0];
        EXPECT_EQ(read_text(kept), cut);
        std::string warn = log.line_with(path + " cannot be used (line " + std::to_string(c.line) +
                                         ": a quoted value has no closing quote); kept it as " + kept);
        EXPECT_NE(warn.find("WARN"), std::string::npos) << log.text();
        // The damaged list is moved and not copied, so its old name is free.
        EXPECT_FALSE(fs::exists(path)) << "the next save writes a new list, not the damaged one";

        // Put back for the next cut.
        write_text(path, whole);
        // Loading the whole text again returns the table to two projects, the state the next cut
        // starts from.
        ASSERT_TRUE(hub_projects_registry_load(&b()));
        ASSERT_EQ(b().project_count, 2u);
    }
}

// A list that is there but cannot be read is never saved over: it leaves
// its place, named in the log with the reason, and the old projects can be
// had back from it.
TEST_F(Registry, UnreadableListIsKeptAsideBeforeTheNextSave) {
    std::string path = w.root + "/projects.jxt";
    std::string old_project = w.add_project_folder("Old");
    ASSERT_EQ(hub_projects_register(&b(), old_project.c_str(), nullptr), HUB_REGISTER_ADDED);
    std::string saved = read_text(path);
    for (u32 k = 0; k < 3; k++) {
        const UnreadableKind &c = unreadable_kinds[k];
        SCOPED_TRACE(c.what);
        // Here remove_all is used because it also takes a folder with contents, which a plain
        // remove would refuse.
        for (const std::string &n : names_beginning(w.root, "projects.jxt.unreadable-")) fs::remove_all(w.root + "/" + n);
        // A kind that could not be set up is passed over and does not count as a failure.
        if (!make_unreadable(path, k, saved)) continue;
        LogSince log;
        reload();
        EXPECT_EQ(b().project_count, 0u);
        EXPECT_TRUE(log.has("hub: failed to read " + path)) << log.text();
        std::vector<std::string> aside = names_beginning(w.root, "projects.jxt.unreadable-");
        ASSERT_EQ(aside.size(), 1u);
        std::string kept = w.root + "/" + aside[0];
        EXPECT_TRUE(log.has(path + " cannot be used (" + c.reason + "); kept it as " + kept)) << log.text();

        // The kind is part of the name, so each round registers a folder of its own.
        std::string fresh = w.add_project_folder(std::string("Fresh ") + c.what);
        ASSERT_EQ(hub_projects_register(&b(), fresh.c_str(), nullptr), HUB_REGISTER_ADDED);
        reload();
        // One project, not two: the new list starts from nothing and the old entry is not mixed
        // back in.
        ASSERT_EQ(b().project_count, 1u);
        EXPECT_STREQ(b().projects[0].folder, fresh.c_str());
        // The second kind has no text to give back, so an empty string is expected; for the others
        // the copy must still hold the old list.
        EXPECT_EQ(read_kept_aside(kept, k), k == 1 ? "" : saved);
    }
}

// The table has room for 256 projects. A longer list is cut at that number and not refused, and a
// further add is turned down with a toast.
TEST_F(Registry, LoadsAtMost256AndRefusesThe257th) {
    std::string text = "type HubRegistryBlob\nversion 1\n---\nprojects 300\n";
    // Entries p0 to p299 are written with a blank line between them, as the hub's own saves do, so
    // the last one that fits is p255.
    for (int i = 0; i < 300; i++)
        text += (i ? "\n" : "") + std::string("  name \"p") + std::to_string(i) + "\"\n  path \"/nowhere/p" +
                std::to_string(i) + "\"\n";
    write_text(w.root + "/projects.jxt", text);
    reload();
    ASSERT_EQ(b().project_count, 256u);
    EXPECT_STREQ(b().projects[255].name, "p255");
    // A project whose folder does not exist keeps its place in the list and is marked instead of
    // dropped.
    EXPECT_EQ(b().projects[0].no_project_file, 1u);

    std::string extra = w.add_project_folder("Extra");
    // The toast is checked right after the call, with no frames run in between, so a full table
    // must be noticed before the folder is handed to the file thread.
    hub_projects_add(&b(), extra.c_str());
    EXPECT_STREQ(b().toast, "registry full");
    EXPECT_EQ(b().toast_error, 1u);
    EXPECT_EQ(b().project_count, 256u);
}

TEST_F(Registry, RegistrationRules) {
    std::string plain = w.add_project_folder("Plain");
    // The project file sits in an app folder below this one, the second layout that an add
    // accepts.
    std::string nested = w.dir.path + "/projects/Nested";
    write_text(nested + "/app/jxproject.jxt", project_file("Nested"));
    std::string empty = w.dir.path + "/projects/Empty";
    fs::create_directories(empty);
    // The folder name holds both kinds of quote that can enclose a stored value, so neither can be
    // put around the path.
    std::string odd = w.dir.path + "/projects/say \"hi\" `now`";
    write_text(odd + "/jxproject.jxt", project_file("Odd"));

    struct Case {
        std::string folder;
        const char *toast;
        u32 error;
    };
    // The same folder spelled with backslashes; with two more at its end it must still be
    // recognised as a duplicate.
    std::string backslashed = plain;
    for (char &ch : backslashed)
        if (ch == '/') ch = '\\';
    const Case cases[] = {
        {plain + "/", "project added", 0},
        {plain, "that project is already in the list", 1},
        {backslashed + "\\\\", "that project is already in the list", 1},
        {nested, "project added", 0},
        {empty, "no jxproject.jxt in that folder", 1},
        {odd, "that folder's path cannot be stored", 1},
    };
    // The cases depend on their order: the first adds the folder that the second and third then
    // repeat under other spellings.
    for (const Case &c : cases) {
        // The folder is looked at by the file thread; the toast follows.
        hub_projects_add(&b(), c.folder.c_str());
        // The add only starts the work. Frames have to run until the adding flag clears; before
        // that the toast may still be the one from the case before.
        ASSERT_TRUE(w.frames_until([&] { return !b().adding; })) << c.folder;
        EXPECT_STREQ(b().toast, c.toast) << c.folder;
        EXPECT_EQ(b().toast_error, c.error) << c.folder;
    }
    // Of the six cases the first and the fourth are accepted. The first was given with a trailing
    // slash, yet it is stored without one.
    ASSERT_EQ(b().project_count, 2u);
    EXPECT_STREQ(b().projects[0].folder, plain.c_str());
    EXPECT_FALSE(hub_projects_has_app_dir(&b().projects[0]));
    // For the nested layout the config folder is the app folder, where the project file was found,
    // and not the folder the user picked.
    EXPECT_STREQ(b().projects[1].config_folder, (nested + "/app").c_str());
    EXPECT_TRUE(hub_projects_has_app_dir(&b().projects[1]));
    // What was refused never reached the file.
    reload();
    EXPECT_EQ(b().project_count, 2u);
}

// Feeds project files straight to the reader, without registering them, and checks the values
// taken, the engine folder worked out from them and the mark for a file that is refused.
TEST_F(Registry, ProjectFileKeysAndTheEnginePin) {
    std::string dir = w.dir.path + "/p";
    const std::string head = "type JxProjectConfig\nversion 1\n---\n";
    struct Case {
        std::string text;
        const char *version, *name, *engine; // engine: relative to `dir`, or absolute when it begins with '/'
        u32 unreadable;
    };
    // Values read as the jxtext reader reads them: quotes of either kind
    // removed, blanks before the value skipped. The first line with the key
    // counts, wherever it stands: before the "---" line too, and in a file
    // that has none; an indented line never does.
    const Case cases[] = {
        {head + "name \"Quoted\"\r\nengine_version 1.2.0  \nengine ../engine\n", "1.2.0", "Quoted", "../engine", 0},
        {head + "name \"Alpha Game\"\nengine_version \"1.2.0\"\n", "1.2.0", "Alpha Game", "jx", 0},
        {head + "name `Say \"hi\"`\n", "", "Say \"hi\"", "jx", 0},
        {head + "engine \"/opt/jx engine\"\nname x\n", "", "x", "/opt/jx engine", 0},
        {"  engine_version 9\nengine_versionless 1\n---\nname  padded\n", "", "padded", "jx", 0},
        {"engine_version 1.2.0\nname header\n---\nname body\n", "1.2.0", "header", "jx", 0},
        {"name Orbit\nengine_version 1.2.0\nengine ../engine\n", "1.2.0", "Orbit", "../engine", 0},
        {head + "engine \"\nname\n", "", "", "jx", 1},
        // A pin as long as an engine folder can be is kept whole.
        {head + "name long\nengine_version 2.0.0-preview.20261216.build-1234567890ab-source\n",
         "2.0.0-preview.20261216.build-1234567890ab-source", "long", "jx", 0},
    };
    for (const Case &c : cases) {
        fs::remove_all(dir);
        write_text(dir + "/jxproject.jxt", c.text);
        HubProjectEntry e{};
        // The config folder must be set before the read, as a relative engine path is resolved
        // against it.
        hub_copy(e.config_folder, dir.c_str());
        hub_projects_info_read((dir + "/jxproject.jxt").c_str(), &e);
        EXPECT_STREQ(e.engine_version, c.version) << c.text;
        EXPECT_STREQ(e.file_name, c.name) << c.text;
        EXPECT_EQ(e.project_file_unreadable, c.unreadable) << c.text;
        // A relative engine is joined to the folder as it stands, so "../engine" gives dir +
        // "/../engine" with the dots kept, while a path beginning with a slash is used unchanged.
        // With no engine key the result is the jx folder inside dir.
        std::string want = c.engine[0] == '/' ? c.engine : dir + "/" + c.engine;
        EXPECT_EQ(std::string(e.engine_folder), want) << c.text;
    }
    // A longer pin names no engine folder there can be: refused, never cut.
    {
        fs::remove_all(dir);
        // The last case above keeps a pin of 48 characters; this one has 65 and must be refused.
        const std::string too_long(65, '7');
        write_text(dir + "/jxproject.jxt", head + "name far\nengine_version " + too_long + "\n");
        LogSince log;
        HubProjectEntry e{};
        hub_copy(e.config_folder, dir.c_str());
        hub_projects_info_read((dir + "/jxproject.jxt").c_str(), &e);
        // An empty version beside the unreadable mark shows that the pin was dropped whole. A
        // shortened one could match the name of a different engine.
        EXPECT_STREQ(e.engine_version, "");
        EXPECT_EQ(e.project_file_unreadable, 1u);
        EXPECT_TRUE(log.has("pins engine version " + too_long + ", longer than any engine folder"));
    }
    // Without an engine key, sources beside the project file make it the engine.
    fs::create_directories(dir + "/src/engine");
    char out[512];
    // The empty second argument is the absent engine key. With src/engine in place the answer is
    // dir itself, not the jx folder the cases above fell back to.
    hub_projects_engine_pin(dir.c_str(), "", out, sizeof out);
    EXPECT_EQ(std::string(out), dir);
}

// A quoted project-file name is the name without its quotes on the card and
// in the registry, which holds it quoted once; a registry that stored it
// wrapped in backquotes is mended on the next start.
TEST_F(Registry, AQuotedProjectNameIsStoredOnce) {
    std::string folder = w.dir.path + "/projects/alpha";
    write_text(folder + "/jxproject.jxt", project_file("\"Alpha Game\""));
    ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
    EXPECT_STREQ(b().projects[0].name, "Alpha Game");
    EXPECT_STREQ(b().projects[0].file_name, "Alpha Game");
    std::string text = read_text(w.root + "/projects.jxt");
    EXPECT_NE(text.find("  name \"Alpha Game\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('`'), std::string::npos) << text;

    // Rebuilds the badly stored form by hand: the quoted name is 12 characters long, quotes
    // included, and is swapped for the same text inside backquotes. The folder is spelled in lower
    // case, so the search cannot hit the path.
    size_t at = text.find("\"Alpha Game\"");
    write_text(w.root + "/projects.jxt", text.substr(0, at) + "`\"Alpha Game\"`" + text.substr(at + 12));
    reload();
    ASSERT_EQ(b().project_count, 1u);
    EXPECT_STREQ(b().projects[0].name, "Alpha Game");
    // The test asks for no save after the load, so the load has to write the mended list back
    // itself, and the result must equal the first save exactly.
    EXPECT_EQ(read_text(w.root + "/projects.jxt"), text);
}

// Number parts are compared by value and not as text, so 2.0 is below 10.0 and 1.10 above 1.9.
// When one string is the beginning of the other, the longer is the greater: 1.0 is below 1.0.0,
// and 1.2.0-source is above 1.2.0. The result is exactly -1, 0 or 1.
TEST(RegistryVersions, Compare) {
    struct Case {
        const char *a, *b;
        i32 want;
    };
    const Case cases[] = {
        {"2.0", "10.0", -1}, {"1.0", "1.0", 0},     {"1.0", "1.0.0", -1},       {"1.10", "1.9", 1},
        {"1.2", "1.2.1", -1}, {"1.2.0-source", "1.2.0", 1}, {"1.2.0", "1.2.0-source", -1}, {"", "", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(hub_version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(RegistryInit, MakesEveryBackendArenaAndClearsTheIndices) {
    World w;
    w.start();
    HubBackend &b = w.hub();
    // A count other than zero makes the reset visible; with 0 the check below would pass even if
    // init left the field alone.
    b.project_count = 9;
    hub_projects_init(&b);
    EXPECT_EQ(b.project_count, 0u);
    // These indices use -1 for no project, because 0 is a valid place and would point at the first
    // entry.
    EXPECT_EQ(b.confirm.target, -1);
    EXPECT_EQ(b.last_launched, -1);
    EXPECT_EQ(b.publish.project_index, -1);
    EXPECT_EQ(b.report.project_index, -1);
    for (Arena *arena : {b.confirm.text_arena, b.update.arena, b.report.arena, b.crash.notice_arena,
                         b.crash.scan_arena, b.arena, b.catalogs.arena, b.templates.catalog_arena,
                         b.templates.card_arenas[0], b.templates.card_arenas[1]})
        EXPECT_NE(arena, nullptr);
    ASSERT_NE(b.previous_run_message, nullptr);
    EXPECT_STREQ(b.previous_run_message, "");
    EXPECT_STREQ(b.templates.scanned_engine, "");
    EXPECT_EQ(std::string(b.registry_path), w.root + "/projects.jxt");
    EXPECT_EQ(std::string(b.run_logs_folder), w.root + "/run_logs");
}

// The crash notice and the report form follow the table when a project goes;
// a notice of the removed project names no project any more.
TEST_F(Registry, RemovalMovesTheCrashNoticeAndReportIndices) {
    for (const char *name : {"A", "B", "C"})
        ASSERT_EQ(hub_projects_register(&b(), w.add_project_folder(name).c_str(), nullptr), HUB_REGISTER_ADDED);
    struct Case { i32 before; u32 removed; i32 after; };
    // With three projects and index 1 removed, an index of 2 moves down to 1, an index of 1
    // becomes -1 and an index of 0 stays. An index that was already -1 must stay so and not be
    // counted down further.
    const Case cases[] = {{2, 1, 1}, {1, 1, -1}, {0, 1, 0}, {-1, 0, -1}};
    u32 made = 0;
    for (const Case &c : cases) {
        // Each removal leaves one project fewer, so the table is filled up to three again. The
        // running number keeps the new folders distinct, as a folder already in the list would not
        // be added.
        while (b().project_count < 3) {
            std::string name = "P" + std::to_string(made++);
            ASSERT_EQ(hub_projects_register(&b(), w.add_project_folder(name).c_str(), nullptr), HUB_REGISTER_ADDED);
        }
        b().crash.project_index = c.before;
        b().report.project_index = c.before;
        hub_projects_remove(&b(), c.removed);
        EXPECT_EQ(b().crash.project_index, c.after) << c.before << " " << c.removed;
        EXPECT_EQ(b().report.project_index, c.after) << c.before << " " << c.removed;
    }
}

// A project file the hub cannot use marks its card, and the log says once
// which file and why: not again on every refresh, not never.
TEST_F(Registry, EachRefusedProjectFileIsOneWarnWithItsReason) {
    std::string good = project_file("Orbit", "engine_version 1.2.0\n");
    struct Case {
        std::string what, reason;
        // Puts the bad file at the given path and returns false when that cannot be done here, in
        // which case the round is skipped.
        std::function<bool(const std::string &path)> make;
    };
    std::vector<Case> cases;
    // The lambdas run after this loop has ended, so they hold k and the text by value; a reference
    // to k would dangle.
    for (u32 k = 0; k < 3; k++)
        cases.push_back({unreadable_kinds[k].what, unreadable_kinds[k].reason,
                         [k, good](const std::string &p) { return make_unreadable(p, k, good); }});
    // The literal is split after the hex escape because the E that follows is itself a hex digit
    // and would be read as part of it.
    cases.push_back({"junk", "it is not a text file", [](const std::string &p) {
                         write_text(p, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 12));
                         return true;
                     }});
    // The text stops inside the id value on the fifth line, after three header lines and the name.
    // The name before it is complete, but still nothing may be taken.
    cases.push_back({"cut short", "line 5: a quoted value has no closing quote", [](const std::string &p) {
                         write_text(p, "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\nid \"orbit-7");
                         return true;
                     }});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = w.add_project_folder("Refused " + c.what);
        std::string path = folder + "/jxproject.jxt";
        if (!c.make(path)) continue;
        LogSince log;
        // The name is passed in because a refused file supplies none. Each round uses the same
        // one, which is accepted because the folders differ.
        ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), "Refused"), HUB_REGISTER_ADDED);
        // Two more looks at the unchanged file, which must not bring the warning again.
        hub_projects_refresh(&b());
        hub_projects_refresh(&b());
        // Entries from earlier rounds stay in the table, so the one just registered is the last.
        HubProjectEntry &e = b().projects[b().project_count - 1];
        EXPECT_EQ(e.project_file_unreadable, 1u);
        EXPECT_EQ(std::string(e.project_file_problem), c.reason) << "the card's reason";
        EXPECT_STREQ(e.engine_version, "") << "nothing is taken from a file that was refused";
        std::string line = "hub: project file " + path + " cannot be read (" + c.reason + ")";
        std::string said = log.text();
        size_t times = 0;
        // Counts the occurrences in the whole log text. The searched line contains this round's
        // path, so warnings about the projects of earlier rounds are not counted.
        for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) times++;
        EXPECT_EQ(times, 1u) << said;
        EXPECT_NE(log.line_with(line).find("WARN"), std::string::npos);
    }
}
