// The Engine Versions page and the Modules dialog driven by input against
// the stand-in web service: an install from AVAILABLE through the Modules
// dialog, a cancelled install, a failed install and its retry, uninstall
// through the confirmation, and set default.
#include "engines_test_util.h"

#include <errno.h>

#include <algorithm>

#include "hub/backend/hub_backend.h"
#include "os/os_files.h"

using namespace engines_test;

namespace {

HubInstallJob &job(HubDriver *d) { return drv_backend(d)->install.job; }

i32 release_row(HubDriver *d, const char *version, u32 edition) {
    HubBackend *b = drv_backend(d);
    for (u32 j = 0; j < b->catalogs.row_count; j++)
        if (cstr_equal(b->catalogs.rows[j].version, version) && b->catalogs.rows[j].edition == edition) return (i32)j;
    return -1;
}

i32 installed_row(HubDriver *d, const char *version) {
    HubBackend *b = drv_backend(d);
    for (u32 i = 0; i < b->engines.list.count; i++)
        if (cstr_equal(b->engines.list.entries[i].version, version)) return (i32)i;
    return -1;
}

// The page with the catalog's rows on it.
bool open_page(HubDriver *d) {
    if (!reach_main(d, HUB_SCREEN_ENGINE_VERSIONS)) return false;
    return settle(d, [&] { return drv_backend(d)->catalogs.row_count > 0 && drv_has(d, "AvailRow", 0); });
}

// "Install" on the release row, then the Modules dialog's install button.
bool install_release(HubDriver *d, const char *version) {
    i32 j = release_row(d, version, 0);
    if (j < 0 || !drv_click(d, "InstallBtn", (u32)j)) return false;
    drv_frame(d, 15); // the dialog's fade
    if (!drv_backend(d)->install.dialog.open || !drv_has(d, "ModulesDialog")) return false;
    return drv_click(d, "ModulesApply");
}

bool install_settles(HubDriver *d) {
    return settle(d, [&] { return !drv_backend(d)->install.store_work && !drv_backend(d)->install.mint.active; });
}

DRV_TEST(EngineVersionsScreen, InstallFromAvailableThroughTheModulesDialog) {
    // The pack comes at a walking pace and stops at 40 % until the card has
    // been looked at.
    ASSERT_TRUE(service_faults(R"([{"path":"/packs/*","rate":300000,"hold":true,"stall_after":0.4,"times":1}])"));
    HubDriverOptions o;
    DRV_START(d, o);
    ASSERT_TRUE(open_page(d));
    EXPECT_TRUE(drv_has(d, "InstalledEmpty"));
    EXPECT_FALSE(drv_has(d, "InstalledList"));
    EXPECT_TRUE(drew(d, "No engines installed"));
    EXPECT_TRUE(drew(d, "Available \xC2\xB7 "));
    drv_png(d, "screens/engines_available.png");

    i32 j = release_row(d, "1.3.0", 0);
    ASSERT_GE(j, 0);
    ASSERT_TRUE(drv_click(d, "InstallBtn", (u32)j));
    drv_frame(d, 15);
    ASSERT_TRUE(drv_has(d, "ModulesDialog"));
    EXPECT_TRUE(drew(d, "Install Tolvar Engine v1.3.0"));
    EXPECT_TRUE(drew(d, "REQUIRED"));
    EXPECT_TRUE(drew(d, "Install \xC2\xB7 "));
    drv_png(d, "screens/modules_fresh.png");
    // The required row does not toggle; an optional one joins the summary.
    HubModulesDialog *dialog = &drv_backend(d)->install.dialog;
    ASSERT_GE(dialog->row_count, 2u);
    ASSERT_STREQ(dialog->rows[0].name, "core");
    ASSERT_TRUE(drv_click(d, "ModRow", 0));
    EXPECT_EQ(dialog->rows[0].ticked, 1u);
    ASSERT_TRUE(drv_click(d, "ModRow", 1));
    drv_frame(d);
    EXPECT_EQ(dialog->rows[1].ticked, 1u);
    EXPECT_TRUE(drew(d, std::string("core, ") + dialog->rows[1].name)) << texts(d);
    ASSERT_TRUE(drv_click(d, "ModRow", 1));
    drv_frame(d);
    EXPECT_EQ(dialog->rows[1].ticked, 0u);
    ASSERT_TRUE(drv_click(d, "ModulesApply"));
    drv_frame(d);
    EXPECT_FALSE(drv_backend(d)->install.dialog.open);

    // The job card follows the download: its percentage and its bar move.
    ASSERT_TRUE(settle(d, [&] { return job(d).state == HUB_INSTALL_RUNNING && job(d).percent > 20; }));
    f32 first = job(d).percent;
    ASSERT_TRUE(drv_has(d, "InstallCard"));
    EXPECT_TRUE(drew(d, "INSTALLING \xC2\xB7 ")) << texts(d);
    EXPECT_TRUE(drew(d, "%\n")) << texts(d);
    EXPECT_FALSE(drew(d, "%%")) << texts(d);
    DrvBox bar;
    ASSERT_TRUE(drv_box(d, "InstallBar", &bar));
    drv_png(d, "screens/engines_installing.png");
    // The fill starts at the gradient's violet; past it the track is dim.
    DrvPixel fill = drv_pixel(d, bar.x + 4, bar.cy());
    EXPECT_GT(fill.b, 180) << (int)fill.r << "," << (int)fill.g << "," << (int)fill.b;
    DrvPixel track = drv_pixel(d, bar.x + bar.width - 4, bar.cy());
    EXPECT_LT(track.b, 60) << (int)track.r << "," << (int)track.g << "," << (int)track.b;
    ASSERT_TRUE(service_release());
    ASSERT_TRUE(settle(d, [&] { return job(d).percent > first + 10 || job(d).state != HUB_INSTALL_RUNNING; }));

    ASSERT_TRUE(install_settles(d));
    drv_frame(d, 3);
    EXPECT_EQ(job(d).state, (u32)HUB_INSTALL_IDLE);
    EXPECT_FALSE(drv_has(d, "InstallJob"));
    i32 i = installed_row(d, "1.3.0");
    ASSERT_GE(i, 0);
    EXPECT_TRUE(drv_has(d, "InstRow", (u32)i));
    // The first engine became the default: tagged, and no "Set default".
    EXPECT_TRUE(drew(d, "DEFAULT")) << texts(d);
    EXPECT_FALSE(drv_has(d, "SetDefault", (u32)i));
    EXPECT_TRUE(drew(d, "core \xC2\xB7 ")) << texts(d);
    drv_png(d, "screens/engines_installed.png");
    service_faults("[]");
}

DRV_TEST(EngineVersionsScreen, CancelAnInstall) {
    ASSERT_TRUE(service_faults(R"([{"path":"/packs/*","hold":true,"stall_after":100}])"));
    HubDriverOptions o;
    DRV_START(d, o);
    ASSERT_TRUE(open_page(d));
    ASSERT_TRUE(install_release(d, "1.3.0"));
    ASSERT_TRUE(settle(d, [&] { return std::string(job(d).phase) == "Downloading" && drv_has(d, "InstallCancel"); }));
    EXPECT_TRUE(drew(d, "INSTALLING \xC2\xB7 Downloading")) << texts(d);
    ASSERT_TRUE(drv_click(d, "InstallCancel"));
    ASSERT_TRUE(settle(d, [&] { return job(d).state != HUB_INSTALL_RUNNING; }));
    drv_frame(d, 3);
    EXPECT_FALSE(drv_has(d, "InstallCancel"));
    EXPECT_LT(installed_row(d, "1.3.0"), 0);
    service_faults("[]");
}

DRV_TEST(EngineVersionsScreen, AFailedInstallShowsItsFailureAndRetryWorks) {
    ASSERT_TRUE(service_faults(R"([{"path":"/packs/1.3.0/*","corrupt":true,"times":1}])"));
    HubDriverOptions o;
    DRV_START(d, o);
    ASSERT_TRUE(open_page(d));
    ASSERT_TRUE(install_release(d, "1.3.0"));
    ASSERT_TRUE(install_settles(d));
    drv_frame(d, 3);
    ASSERT_EQ(job(d).state, (u32)HUB_INSTALL_FAILED);
    EXPECT_TRUE(drew(d, "INSTALL FAILED"));
    EXPECT_TRUE(drew(d, "Download failed \xE2\x80\x94 the file was damaged")) << texts(d);
    EXPECT_FALSE(drv_has(d, "InstallCancel"));
    // A failed job's bar is full and in the failure colour.
    DrvBox bar;
    ASSERT_TRUE(drv_box(d, "InstallBar", &bar));
    for (f32 at : {0.1f, 0.5f, 0.9f}) EXPECT_TRUE(pixel_near(drv_pixel(d, bar.x + bar.width * at, bar.cy()), 224, 85, 69));
    DrvBox card;
    ASSERT_TRUE(drv_box(d, "InstallCard", &card));
    DrvPixel border = drv_pixel(d, card.x + card.width / 2, card.y);
    EXPECT_GT(border.r, 2 * border.g) << "a red border: " << (int)border.r << "," << (int)border.g;
    drv_png(d, "screens/engines_failed.png");

    ASSERT_TRUE(drv_click(d, "InstallRetry"));
    ASSERT_TRUE(install_settles(d));
    drv_frame(d, 3);
    EXPECT_EQ(job(d).state, (u32)HUB_INSTALL_IDLE);
    EXPECT_GE(installed_row(d, "1.3.0"), 0);
    EXPECT_FALSE(drv_has(d, "InstallCard"));
}

// The path as the page shows it: the home folder as "~".
std::string display_path(const std::string &path) {
    const char *home = getenv("HOME");
    std::string h = home ? home : "";
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (!h.empty() && path.compare(0, h.size(), h) == 0 && (path.size() == h.size() || path[h.size()] == '/'))
        return "~" + path.substr(h.size());
    return path;
}

// Drew the text, wherever its lines were wrapped.
bool drew_wrapped(HubDriver *d, const std::string &text) {
    auto squeeze = [](std::string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\n'; }), t.end());
        return t;
    };
    return squeeze(texts(d)).find(squeeze(text)) != std::string::npos;
}

// A failed install says on its card what failed: a disk that is full or
// refuses a write is named with its folder (and the space the install
// needs), and only a lost connection sends the user to the connection.
DRV_TEST(EngineVersionsScreen, AFailedInstallSaysWhatFailed) {
    HubDriverOptions o;
    DRV_START(d, o);
    ASSERT_TRUE(open_page(d));
    const std::string root = drv_backend(d)->engines_root;
    const std::string staging = root + "/.staging/1.2.0/";
    const std::string full = "The disk holding " + display_path(root) + " is full: the install needs ";
    struct Case {
        const char *what;
        std::string fail_under; // writes under it fail with err
        int err;
        const char *faults;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"no space at the check", root, ENOSPC, "[]", {full, " free. Free some space and retry."}},
        {"a piece write on a full disk", staging + "jx-", ENOSPC, "[]", {full, " free. Free some space and retry."}},
        {"the unpack refused", staging + "jxsdk.jxt", EIO, "[]",
         {"The disk holding " + display_path(root) + " refused a write. Check the disk and retry."}},
        {"a cut connection", "", 0, R"([{"path":"/packs/*","reset":true}])",
         {"Download interrupted. Check your connection and retry."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(service_faults(c.faults));
        os_files_test_fail_writes(c.fail_under.empty() ? nullptr : c.fail_under.c_str(), c.err);
        ASSERT_TRUE(install_release(d, "1.2.0"));
        ASSERT_TRUE(install_settles(d));
        os_files_test_fail_writes(nullptr, 0);
        drv_frame(d, 3);
        ASSERT_EQ(job(d).state, (u32)HUB_INSTALL_FAILED);
        EXPECT_TRUE(drew(d, "INSTALL FAILED"));
        for (const std::string &w : c.words) EXPECT_TRUE(drew_wrapped(d, w)) << w << "\n" << texts(d);
        EXPECT_EQ(c.err == 0, drew(d, "Check your connection")) << texts(d);
        if (c.err == ENOSPC && c.fail_under == root) drv_png(d, "screens/engines_disk_full.png");
        ASSERT_TRUE(drv_click(d, "InstallDismiss"));
        drv_frame(d);
    }
    EXPECT_LT(installed_row(d, "1.2.0"), 0);
    // Short of space rather than full: the check's own figures.
    job(d).error = STORE_ERROR_NO_SPACE;
    job(d).space_needed = 300ull << 20;
    job(d).space_free = 100ull << 20;
    job(d).state = HUB_INSTALL_FAILED;
    drv_frame(d, 3);
    EXPECT_TRUE(drew_wrapped(d, "Not enough disk space in " + display_path(root) +
                                    ": the install needs 300 MB free, the disk has 100 MB. Free some space and retry."))
        << texts(d);
    service_faults("[]");
}

DRV_TEST(EngineVersionsScreen, DismissingAFailedInstallRemovesTheCard) {
    ASSERT_TRUE(service_faults(R"([{"path":"/packs/*","status":500}])"));
    HubDriverOptions o;
    DRV_START(d, o);
    ASSERT_TRUE(open_page(d));
    ASSERT_TRUE(install_release(d, "1.2.0"));
    ASSERT_TRUE(install_settles(d));
    drv_frame(d, 3);
    ASSERT_EQ(job(d).state, (u32)HUB_INSTALL_FAILED);
    EXPECT_TRUE(drew(d, "Download interrupted. Check your connection and retry.")) << texts(d);
    ASSERT_TRUE(drv_click(d, "InstallDismiss"));
    drv_frame(d);
    EXPECT_EQ(job(d).state, (u32)HUB_INSTALL_IDLE);
    EXPECT_FALSE(drv_has(d, "InstallJob"));
    service_faults("[]");
}

DRV_TEST(EngineVersionsScreen, SetDefaultAndUninstallThroughTheConfirmation) {
    HubDriverOptions o;
    o.engines = {"1.2.0", "1.3.0"};
    DRV_START(d, o);
    ASSERT_TRUE(open_page(d));
    HubBackend *b = drv_backend(d);
    i32 older = installed_row(d, "1.2.0"), newer = installed_row(d, "1.3.0");
    ASSERT_GE(older, 0);
    ASSERT_GE(newer, 0);
    EXPECT_TRUE(drv_has(d, "InstalledList"));
    EXPECT_TRUE(drew(d, "Tolvar Engine v1.2.0"));

    ASSERT_TRUE(drv_has(d, "SetDefault", (u32)older));
    ASSERT_TRUE(drv_click(d, "SetDefault", (u32)older));
    drv_frame(d, 2);
    EXPECT_STREQ(b->default_version, "1.2.0");
    EXPECT_STREQ(b->toast, "v1.2.0 is now default");
    EXPECT_FALSE(drv_has(d, "SetDefault", (u32)older));
    EXPECT_TRUE(drv_has(d, "SetDefault", (u32)newer));
    drv_png(d, "screens/engines_two_installed.png");

    ASSERT_TRUE(drv_click(d, "Uninstall", (u32)newer));
    drv_frame(d, 15);
    ASSERT_TRUE(b->confirm.open);
    EXPECT_EQ(b->confirm.kind, HUB_CONFIRM_UNINSTALL_ENGINE);
    EXPECT_TRUE(drew(d, "Uninstall v1.3.0?")) << texts(d);
    drv_png(d, "screens/engines_uninstall_confirm.png");
    ASSERT_TRUE(drv_click(d, "DialogConfirm"));
    ASSERT_TRUE(settle(d, [&] { return installed_row(d, "1.3.0") < 0; }));
    drv_frame(d, 3);
    EXPECT_FALSE(b->confirm.open);
    EXPECT_LT(installed_row(d, "1.3.0"), 0);
    EXPECT_EQ(b->engines.list.count, 1u);
    EXPECT_FALSE(drv_has(d, "InstRow", 1));
}

DRV_TEST(EngineVersionsScreen, NoServiceSaysSoInAvailable) {
    HubDriverOptions o;
    o.api_base = "http://127.0.0.1:1";
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    ASSERT_TRUE(settle(d, [&] { return drew(d, "Couldn\xE2\x80\x99t reach the release server"); }));
    EXPECT_TRUE(drv_has(d, "AvailStatus"));
    EXPECT_FALSE(drv_has(d, "AvailList"));
    // Modules of the installed version: installed ones can still be removed.
    ASSERT_TRUE(drv_click(d, "Modules", 0));
    drv_frame(d, 15);
    ASSERT_TRUE(drv_has(d, "ModulesDialog"));
    EXPECT_TRUE(drew(d, "Modules \xC2\xB7 v1.2.0"));
    EXPECT_TRUE(drew(d, "Offline \xE2\x80\x94 modules can be removed but not added"));
    EXPECT_TRUE(drew(d, "No changes"));
    drv_png(d, "screens/modules_offline.png");
    ASSERT_TRUE(drv_click(d, "ModulesCancel"));
    drv_frame(d);
    EXPECT_FALSE(drv_backend(d)->install.dialog.open);
}

} // namespace

// The card above the list goes (the install finished, or was dismissed)
// while the pointer rests where it was: the rows slide up under it. A press
// meant for the card must not uninstall the engine that slid there, however
// long the pointer rests; once it moves, a press is the user's again.
DRV_TEST(EngineVersionsScreen, ARowThatSlidesUnderAStillPointerTakesNoPressUntilThePointerMoves) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(open_page(d));
    HubBackend *b = drv_backend(d);
    DrvBox uninstall;
    ASSERT_TRUE(drv_box(d, "Uninstall", 0, &uninstall));

    snprintf(drv_backend(d)->install.request.folder, sizeof drv_backend(d)->install.request.folder, "%s", "1.3.0");
    job(d).state = HUB_INSTALL_FAILED;
    drv_frame(d, 3);
    DrvBox pushed;
    ASSERT_TRUE(drv_box(d, "Uninstall", 0, &pushed));
    ASSERT_GT(pushed.y, uninstall.y + uninstall.height) << "the card pushes the list down past the button";
    drv_move(d, uninstall.cx(), uninstall.cy());
    drv_frame(d, 30);
    EXPECT_TRUE(drv_pointer_over(d, "InstallJob"));

    job(d).state = HUB_INSTALL_IDLE;
    drv_frame(d, 2);
    ASSERT_FALSE(drv_has(d, "InstallJob"));
    ASSERT_TRUE(drv_box(d, "Uninstall", 0, &pushed));
    ASSERT_EQ(pushed.y, uninstall.y) << "the button is back under the pointer";
    drv_click_here(d);
    drv_frame(d, 15);
    EXPECT_FALSE(b->confirm.open) << "the press was aimed at the card";

    drv_frame(d, 60); // a second's rest over the button
    drv_click_here(d);
    drv_frame(d, 15);
    EXPECT_FALSE(b->confirm.open) << "the pointer never moved onto the button";

    drv_move(d, uninstall.cx() + 1, uninstall.cy());
    drv_frame(d);
    drv_click_here(d);
    drv_frame(d, 15);
    EXPECT_TRUE(b->confirm.open);
    EXPECT_EQ(b->confirm.kind, HUB_CONFIRM_UNINSTALL_ENGINE);
}
