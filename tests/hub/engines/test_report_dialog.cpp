// The crash card and the report dialog by input: a crash notice raises
// the card, "Add details" opens the report with the crash attached,
// a typed report reaches the stand-in service, and offline it is kept and
// says so. The project menu closes on a click outside without taking the
// dialog and its text with it; a crash notice of a removed project names
// no other project.
#include <fcntl.h>
#include <sys/stat.h>

#include "engines_test_util.h"

#include "hub/backend/hub_backend.h"
#include "hub/ui/hub_ui_theme.h"
#include "os/os_shell.h"

using namespace engines_test;
using namespace hub_test;

namespace {

std::string files_under(const std::string &folder) {
    std::string all;
    std::error_code ec;
    for (auto &e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) all += hub_test::read_text(e.path().string());
    return all;
}

// A click on the description's first line gives it the keyboard.
bool focus_text(HubDriver *d) {
    DrvBox box;
    if (!drv_box(d, "ReportText", &box)) return false;
    drv_click_at(d, box.x + 30, box.y + 16);
    drv_frame(d);
    return true;
}

// The main phase on Engine Versions with these projects registered in `dir`.
bool reach_main_with_projects(HubDriver *d, const std::string &dir, std::initializer_list<const char *> names) {
    if (!reach_main(d, HUB_SCREEN_ENGINE_VERSIONS)) return false;
    for (const char *name : names)
        if (register_project(d, dir + "/" + name, name) == ~0u) return false;
    return true;
}

bool report_finishes(HubDriver *d) {
    return settle(d, [&] { return drv_backend(d)->report.state != HUB_REPORT_SENDING; });
}

DRV_TEST(ReportScreen, CrashCardAddDetailsAndAReportThatReachesTheService) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    HubBackend *b = drv_backend(d);
    // The notice as the crash inbox raises it for a record of the hub itself
    // (finding records is the backend's, tested with it).
    static char path[512];
    cstr_copy(path, (drv_data_root(d) + "/c0ffee.jxcrash").c_str(), sizeof path); // where no scan looks
    hub_test::write_text(path, "jxcrash 1\nid c0ffee\napp_kind studio\ntime_ms 1\n");
    static char no_title[] = "";
    b->crash.showing = 1;
    b->crash.count = 1;
    b->crash.kind = HUB_CRASH_KIND_STUDIO;
    b->crash.project_index = -1;
    b->crash.title = no_title;
    b->crash.path = path;
    drv_frame(d);
    ASSERT_TRUE(drv_has(d, "CrashCard"));
    drv_frame(d, 20);
    EXPECT_TRUE(drew(d, "Tolvar Studio closed")) << texts(d);
    EXPECT_TRUE(drew(d, "A crash report was sent")) << texts(d);
    drv_png(d, "screens/crash_card.png");

    ASSERT_TRUE(drv_click(d, "CrashDetails"));
    drv_frame(d, 15);
    EXPECT_FALSE(b->crash.showing);
    ASSERT_EQ(b->report.state, HUB_REPORT_OPEN);
    EXPECT_TRUE(b->report.crash_attached);
    ASSERT_TRUE(drv_has(d, "Report"));
    EXPECT_TRUE(drew(d, "The most recent crash report"));
    EXPECT_FALSE(drv_has(d, "CrashCard"));

    // Too short a description keeps Send disabled.
    ASSERT_TRUE(focus_text(d));
    drv_type(d, "  broken  ");
    drv_frame(d);
    ASSERT_TRUE(drv_click(d, "ReportSend"));
    drv_frame(d);
    EXPECT_EQ(b->report.state, HUB_REPORT_OPEN);
    ASSERT_TRUE(focus_text(d));
    drv_key(d, KEY_END);
    const char *text = " The hub closed while installing.";
    drv_type(d, text);
    drv_frame(d, 2);
    EXPECT_STREQ(hub_ui_text_input_string(&drv_hub(d)->report_text), "  broken   The hub closed while installing.");
    drv_png(d, "screens/report_editing.png");
    ASSERT_TRUE(drv_click(d, "ReportSend"));
    ASSERT_TRUE(report_finishes(d));
    drv_frame(d, 3);
    ASSERT_EQ(b->report.state, HUB_REPORT_SENT);
    EXPECT_TRUE(drew(d, "Thanks \xE2\x80\x94 your report was sent."));
    EXPECT_TRUE(drew(d, b->report.display_id));
    drv_png(d, "screens/report_sent.png");
    const char *service_root = getenv(SERVICE_ROOT_ENV);
    ASSERT_NE(service_root, nullptr);
    std::string received = files_under(std::string(service_root) + "/received/reports");
    EXPECT_NE(received.find("broken   The hub closed while installing."), std::string::npos);
    EXPECT_NE(received.find("id c0ffee"), std::string::npos);

    ASSERT_TRUE(drv_click(d, "ReportCopy"));
    drv_frame(d);
    EXPECT_TRUE(drew(d, "Copied"));
    ASSERT_TRUE(drv_click(d, "ReportDone"));
    drv_frame(d);
    EXPECT_EQ(b->report.state, HUB_REPORT_CLOSED);
}

DRV_TEST(ReportScreen, OfflineTheReportIsKeptAndSaysSo) {
    HubDriverOptions o;
    o.api_base = "http://127.0.0.1:1";
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    HubBackend *b = drv_backend(d);
    hub_report_open(b, -1, nullptr);
    drv_frame(d, 15);
    ASSERT_TRUE(focus_text(d));
    drv_type(d, "The page stays empty.");
    ASSERT_TRUE(drv_click(d, "ReportSend"));
    ASSERT_TRUE(report_finishes(d));
    drv_frame(d, 3);
    ASSERT_EQ(b->report.state, HUB_REPORT_SAVED);
    EXPECT_TRUE(drew(d, "You\xE2\x80\x99re offline \xE2\x80\x94 your report was saved")) << texts(d);
    EXPECT_TRUE(drew(d, "REPORT ID"));
    EXPECT_NE(files_under(drv_data_root(d) + "/reports/pending").find("The page stays empty."), std::string::npos);
    drv_png(d, "screens/report_offline.png");
}

// Typing faster than frames run: Enter and the next characters reach the
// window together, and the description still reads as typed.
DRV_TEST(ReportScreen, ReturnsAndTextThatArriveTogetherStayInOrder) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    hub_report_open(drv_backend(d), -1, nullptr);
    drv_frame(d, 15);
    ASSERT_TRUE(focus_text(d));
    for (const char *line : {"Q1", "Q2", "Q3", "Q4", "Q5"}) {
        drv_queue_window_key(d, KEY_ENTER, true);
        drv_queue_window_key(d, KEY_ENTER, false);
        drv_queue_window_text(d, line);
    }
    ASSERT_TRUE(drv_run_until(d, [&] { return !drv_window_events_waiting(d); }));
    drv_frame(d, 2);
    EXPECT_STREQ(hub_ui_text_input_string(&drv_hub(d)->report_text), "\nQ1\nQ2\nQ3\nQ4\nQ5");
}

DRV_TEST(ReportScreen, AClickOutsideWithTheProjectMenuOpenClosesOnlyTheMenu) {
    TempDir dir;
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main_with_projects(d, dir.path, {"Orbit", "Comet"}));
    HubBackend *b = drv_backend(d);
    hub_report_open(b, -1, nullptr);
    drv_frame(d, 15);
    ASSERT_TRUE(focus_text(d));
    drv_type(d, "Kept across the menu.");
    ASSERT_TRUE(drv_click(d, "ReportProject"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_hub(d)->report_project_menu.open);
    ASSERT_TRUE(drv_has(d, "ReportProjectMenu"));
    EXPECT_TRUE(drew(d, "Comet"));
    drv_png(d, "screens/report_project_menu.png");

    drv_click_at(d, 20, 20); // on the scrim, far from the panel
    drv_frame(d, 2);
    EXPECT_FALSE(drv_hub(d)->report_project_menu.open);
    EXPECT_EQ(b->report.state, HUB_REPORT_OPEN);
    EXPECT_TRUE(drv_has(d, "Report"));
    EXPECT_STREQ(hub_ui_text_input_string(&drv_hub(d)->report_text), "Kept across the menu.");

    // Choosing a project names it in what the report carries.
    ASSERT_TRUE(drv_click(d, "ReportProject"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "ReportProjectOpt", 1));
    drv_frame(d, 2);
    EXPECT_EQ(b->report.project_index, 1);
    EXPECT_TRUE(drew(d, "(Comet)")) << texts(d);
    EXPECT_TRUE(drew(d, "The project\xE2\x80\x99s settings and logs")) << texts(d);

    // A choice closes the menu, so the next click outside closes the dialog.
    EXPECT_FALSE(drv_hub(d)->report_project_menu.open);
    EXPECT_FALSE(drv_has(d, "ReportProjectMenu"));
    drv_click_at(d, 20, 20);
    drv_frame(d, 2);
    EXPECT_EQ(b->report.state, HUB_REPORT_CLOSED);
}

DRV_TEST(ReportScreen, TypingGoesInAtOnceSendStaysStillAndEscapeClosesMenuThenDialog) {
    TempDir dir;
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main_with_projects(d, dir.path, {"Orbit"}));
    HubBackend *b = drv_backend(d);
    hub_report_open(b, -1, nullptr);
    drv_frame(d, 15);
    // No click into the field first: the dialog opens with it focused.
    drv_type(d, "Typed before any click.");
    drv_frame(d);
    EXPECT_STREQ(hub_ui_text_input_string(&drv_hub(d)->report_text), "Typed before any click.");

    DrvBox before, after;
    ASSERT_TRUE(drv_box(d, "ReportSend", &before));
    ASSERT_TRUE(drv_click(d, "ReportProject"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "ReportProjectOpt", 0));
    drv_frame(d, 2);
    ASSERT_EQ(b->report.project_index, 0);
    ASSERT_TRUE(drew(d, "(Orbit)")) << texts(d);
    ASSERT_TRUE(drv_box(d, "ReportSend", &after));
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y) << "the project bullet must not move Send report";

    ASSERT_TRUE(drv_click(d, "ReportProject"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_hub(d)->report_project_menu.open);
    drv_key(d, KEY_ESCAPE);
    drv_frame(d, 2);
    EXPECT_FALSE(drv_hub(d)->report_project_menu.open);
    EXPECT_EQ(b->report.state, HUB_REPORT_OPEN) << "the first Escape closes only the menu";
    drv_key(d, KEY_ESCAPE);
    drv_frame(d, 2);
    EXPECT_EQ(b->report.state, HUB_REPORT_CLOSED);
}

DRV_TEST(ReportScreen, ACrashNoticeOfARemovedProjectNamesNoOther) {
    TempDir dir;
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main_with_projects(d, dir.path, {"Orbit", "Comet"}));
    HubBackend *b = drv_backend(d);
    static char title[] = "orbit-game";
    b->crash.showing = 1;
    b->crash.count = 1;
    b->crash.kind = HUB_CRASH_KIND_GAME;
    b->crash.project_index = 0;
    b->crash.title = title;
    drv_frame(d, 20);
    EXPECT_TRUE(drew(d, "Orbit crashed")) << texts(d);
    hub_projects_remove(b, 0);
    drv_frame(d, 2);
    EXPECT_EQ(b->crash.project_index, -1);
    EXPECT_FALSE(drew(d, "Comet crashed")) << texts(d);
    EXPECT_TRUE(drew(d, "orbit-game crashed")) << texts(d);
    ASSERT_TRUE(drv_click(d, "CrashDismiss"));
    drv_frame(d, 2);
    EXPECT_FALSE(b->crash.showing);
    EXPECT_FALSE(drv_has(d, "CrashCard"));
}

// The note of a run that stopped on its own (its GPU device lost) shows on
// the crash card with its reason, and "Open log" opens that run's log.
DRV_TEST(ReportScreen, TheCardOfARunThatStoppedOnItsOwnOpensItsLog) {
    TempDir dir;
    std::string bin = dir.path + "/bin", opened = dir.path + "/opened.txt";
    hub_test::write_text(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + opened + "\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    EnvGuard path_env("PATH", (bin + ":" + getenv("PATH")).c_str());
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    HubBackend *b = drv_backend(d);
    static char reason[] = "frame fence wait deadline exceeded";
    static char log[512];
    cstr_copy(log, (dir.path + "/session_1.log").c_str(), sizeof log);
    hub_test::write_text(log, "the log\n");
    b->crash.showing = 1;
    b->crash.count = 1;
    b->crash.kind = HUB_CRASH_KIND_STOPPED;
    b->crash.project_index = -1;
    b->crash.title = reason;
    b->crash.path = log;
    drv_frame(d, 20);
    // (the card's lines wrap)
    EXPECT_TRUE(drew(d, "Tolvar Studio stopped: its GPU")) << texts(d);
    EXPECT_TRUE(drew(d, "The last run ended: frame fence")) << texts(d);
    EXPECT_TRUE(drew(d, "Open log")) << texts(d);
    EXPECT_FALSE(drew(d, "A crash report was sent")) << texts(d);
    ASSERT_TRUE(drv_click(d, "CrashDetails"));
    drv_frame(d, 2);
    EXPECT_FALSE(b->crash.showing);
    EXPECT_NE(b->report.state, HUB_REPORT_OPEN) << "no report dialog for a stop";
    EXPECT_TRUE(wait_until([&] { return hub_test::read_text(opened) == log; },
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
        << hub_test::read_text(opened);
}

} // namespace

// The description keeps every letter the user types or pastes, in any script.
DRV_TEST(ReportScreen, TypedAndPastedTextOfAnyScriptIsKeptExactly) {
    const std::string world = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9";
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    hub_report_open(drv_backend(d), -1, nullptr);
    drv_frame(d, 15);
    ASSERT_TRUE(focus_text(d));
    drv_type(d, "L'\xC3\xA9" "diteur a plant\xC3\xA9 ");
    drv_type(d, world.c_str());
    drv_frame(d, 2);
    EXPECT_EQ(std::string(hub_ui_text_input_string(&drv_hub(d)->report_text)),
              "L'\xC3\xA9" "diteur a plant\xC3\xA9 " + world);

    ASSERT_TRUE(os_clipboard_set(world.data(), (u32)world.size()));
    drv_queue_key(d, KEY_LEFT_CONTROL, true);
    drv_key(d, KEY_A);
    drv_key(d, KEY_A + 21); // V
    drv_queue_key(d, KEY_LEFT_CONTROL, false);
    drv_frame(d, 2);
    EXPECT_EQ(std::string(hub_ui_text_input_string(&drv_hub(d)->report_text)), world);
}

namespace {
// A file's time comes from the kernel's coarse clock, a tick or more behind
// the one the hub read the run's start from: a record written a few ms
// after the start can bear a time before it. A real game's record is
// written long after its run started; this one is stamped again until the
// file system's clock is past the start as well.
bool stamped_after(const std::string &path, u64 start_ms) {
    auto written_ms = [&] {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return (u64)0;
        return (u64)st.st_mtim.tv_sec * 1000 + (u64)st.st_mtim.tv_nsec / 1000000;
    };
    return wait_until([&] { return written_ms() > start_ms; },
                      [&] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(2));
                          utimensat(AT_FDCWD, path.c_str(), nullptr, 0); // now, by the file system's clock
                      });
}

// The game "Orbit" in `dir`, on the installed engine 1.2.0.
u32 register_orbit(HubDriver *d, const std::string &dir) {
    std::string folder = dir + "/Orbit";
    fs::create_directories(folder);
    fs::create_directory_symlink(drv_data_root(d) + "/engines/1.2.0", folder + "/jx");
    return register_project(d, folder, "Orbit", "id orbit-7f3a\nengine_version 1.2.0\n");
}
} // namespace

// A run's game crashes while the hub is open: the card comes at once and
// says the report was sent, which holds while it shows: the record reaches
// the service in this start and is filed as sent, though the start's own
// upload run was over long before. A second crash while the first record is
// still being sent is sent after it.
DRV_TEST(ReportScreen, TheCardsCrashReportIsSentWhileTheCardShows) {
    EnvGuard account("JX_ACCOUNT_ID", "00000000000000a1");
    TempDir dir;
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    HubBackend *b = drv_backend(d);
    ASSERT_NE(register_orbit(d, dir.path), ~0u);
    drv_frame(d, 2);
    const char *service_root = getenv(SERVICE_ROOT_ENV);
    ASSERT_NE(service_root, nullptr);
    auto received = [&](const std::string &id) {
        return fs::exists(std::string(service_root) + "/received/crashes/" + id + ".jxcrash");
    };
    auto sent = [&](const std::string &id) {
        return fs::exists(drv_data_root(d) + "/crashes/sent/" + id + ".jxcrash");
    };

    // The game crashes during a run and leaves its record; the card comes.
    EnvGuard scenario("JXBUILD_SCENARIO", "exit-after-frame:139");
    auto crash = [&](const std::string &id) {
        hub_crash_notice_dismiss(b);
        if (!hub_projects_run(b, 0)) return false;
        // The run starts once its build tool was looked for off the frame.
        if (!drv_run_until(d, [&] { return !b->projects[0].run_check && !b->projects[0].run_start; }) || !b->projects[0].running) return false;
        char hash[17];
        snprintf(hash, sizeof hash, "%016llx", (unsigned long long)b->projects[0].project_id_hash);
        std::string record = drv_data_root(d) + "/crashes/pending/" + id + ".jxcrash";
        hub_test::write_text(record, "jxcrash 1\nid " + id + "\nplatform linux\napp_kind game_dev\napp_version 1.0.0.002\n" +
                                         "license 0000000000000000\nproject_hash " + hash +
                                         "\ngame_title Orbit\nlog_file \nsignal 3221225477\nuptime_ms 1234\nend\n");
        if (!stamped_after(record, b->projects[0].start_time_ms)) return false;
        return settle(d, [&] { return !b->projects[0].running && b->crash.showing; });
    };
    const std::string first = "0000000000000000000000000000c4a5", second = "0000000000000000000000000000c4a6";
    ASSERT_TRUE(crash(first)) << "toast " << b->toast << ", " << texts(d);
    drv_frame(d, 20);
    EXPECT_TRUE(drew(d, "Orbit crashed")) << texts(d);
    EXPECT_TRUE(drew(d, "A crash report was sent")) << texts(d);
    EXPECT_TRUE(settle(d, [&] { return received(first) && sent(first); }))
        << "the record was not sent while the card showed";
    EXPECT_TRUE(b->crash.showing);
    EXPECT_FALSE(fs::exists(drv_data_root(d) + "/crashes/pending/" + first + ".jxcrash"));

    // The service holds the first record while the game crashes again.
    fs::rename(drv_data_root(d) + "/crashes/sent/" + first + ".jxcrash",
               drv_data_root(d) + "/crashes/pending/" + first + ".jxcrash");
    fs::remove(std::string(service_root) + "/received/crashes/" + first + ".jxcrash");
    ASSERT_TRUE(service_faults(R"([{"path": "/v1/crashes/*", "hold": true}])"));
    hub_crash_notice_dismiss(b);
    engine_crash_upload_start();
    drv_frame(d, 3);
    ASSERT_TRUE(crash(second)) << "toast " << b->toast;
    ASSERT_TRUE(service_release());
    EXPECT_TRUE(settle(d, [&] { return received(first) && sent(first) && received(second) && sent(second); }))
        << "the second record waits for the next start";
    ASSERT_TRUE(service_faults("[]"));
}

// A game that crashes at once, its record written before a frame has taken
// its run's process (the hub's frames slow, the machine loaded): the card
// comes all the same, and the record reaches the service in this start.
DRV_TEST(ReportScreen, AGameThatCrashesAtOnceGetsItsCardAndItsRecordIsSent) {
    EnvGuard account("JX_ACCOUNT_ID", "00000000000000a1");
    TempDir dir;
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    EnvGuard scenario("JXBUILD_SCENARIO", "crash-after-frame");
    EnvGuard stages("JXBUILD_STAGE_MS", "1");
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    HubBackend *b = drv_backend(d);
    ASSERT_NE(register_orbit(d, dir.path), ~0u);
    drv_frame(d, 2);
    const char *service_root = getenv(SERVICE_ROOT_ENV);
    ASSERT_NE(service_root, nullptr);
    // The id of the game's record in "crashes/pending", once it is there.
    auto pending_id = [&] {
        std::error_code ec;
        for (auto &e : fs::directory_iterator(drv_data_root(d) + "/crashes/pending", ec))
            if (e.path().extension() == ".jxcrash") return e.path().stem().string();
        return std::string();
    };

    hub_projects_launch(b, 0);
    // The build tool was found; its start is with the file thread.
    ASSERT_TRUE(drv_run_until(d, [&] { return !b->projects[0].run_check; }));
    ASSERT_TRUE(b->projects[0].run_active) << b->run_message;
    // No frame while the game starts, crashes and leaves its record.
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = pending_id()).empty(); },
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }))
        << "the game left no record";
    const char *exited = "Orbit exited with code 139";
    ASSERT_TRUE(settle(d, [&] { return b->crash.showing || drv_toast_seen(d, exited); }));
    ASSERT_TRUE(b->crash.showing) << "toast " << b->toast;
    EXPECT_FALSE(drv_toast_seen(d, exited));
    EXPECT_EQ(b->crash.project_index, 0);
    drv_frame(d, 20);
    EXPECT_TRUE(drew(d, "Orbit crashed")) << texts(d);
    EXPECT_TRUE(drew(d, "A crash report was sent")) << texts(d);
    EXPECT_TRUE(settle(d, [&] {
        return fs::exists(std::string(service_root) + "/received/crashes/" + id + ".jxcrash") &&
               fs::exists(drv_data_root(d) + "/crashes/sent/" + id + ".jxcrash");
    })) << "the record was not sent while the card showed";
    EXPECT_TRUE(b->crash.showing);
}
