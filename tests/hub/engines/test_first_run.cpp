// The first-run install screen by input: the shortcut choice, an install
// into a temporary folder that enters the main phase, going on without
// installing, and an install folder that is not absolute, which Install
// refuses.
#include "engines_test_util.h"

#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_self_install.h"

using namespace engines_test;
using namespace hub_test;

namespace {

struct Places {
    TempDir dir;
    EnvGuard data{"XDG_DATA_HOME", (dir.path + "/xdg").c_str()};
    EnvGuard desktop{"XDG_DESKTOP_DIR", (dir.path + "/Desktop").c_str()};
    std::string program = dir.path + "/downloads/tolvar-studio";
    Places() {
        hub_test::write_text(program, "the program\n");
        hub_self_install_test_set_exe(program.c_str());
    }
    ~Places() { hub_self_install_test_set_exe(nullptr); }
};

bool reach_install_screen(HubDriver *d) {
    if (!drv_run_until(d, [&] { return drv_backend(d)->phase != HUB_PHASE_SPLASH; }, DRV_WAIT_MS, 2)) return false;
    drv_frame(d, 3);
    return drv_backend(d)->phase == HUB_PHASE_FIRST_RUN && drv_has(d, "InstallForm");
}

DRV_TEST(FirstRunScreen, InstallsIntoAFolderAndEntersMain) {
    Places places;
    HubDriverOptions o;
    o.install_choice = "";
    DRV_START(d, o);
    ASSERT_TRUE(reach_install_screen(d));
    HubState *s = drv_hub(d);
    EXPECT_TRUE(drew(d, "Install Tolvar Studio"));
    EXPECT_TRUE(drew(d, "An applications menu entry is always created."));
    EXPECT_TRUE(drew(d, "Browse"));
    EXPECT_EQ(s->desktop_shortcut, 1u);
    drv_png(d, "screens/first_run.png");
    // The backdrop's violet glow at the top left is a slow gradient with no
    // dark contour lines: no pixel of a row through it dips below both of
    // its neighbours six pixels away.
    for (f32 x = 6; x < 340; x++) {
        u8 left = drv_pixel(d, x - 6, 115).b, here = drv_pixel(d, x, 115).b, right = drv_pixel(d, x + 6, 115).b;
        EXPECT_GE(here + 3, std::min<int>(left, right)) << "a dark ring in the backdrop at x " << x;
    }

    // The row's text toggles the choice as well as the box.
    DrvBox row;
    ASSERT_TRUE(drv_box(d, "InstallShortcut", &row));
    drv_click_at(d, row.x + row.width - 8, row.cy());
    drv_frame(d);
    EXPECT_EQ(s->desktop_shortcut, 0u);

    std::string folder = places.dir.path + "/Programs/Tolvar";
    cstr_copy(s->install_folder, folder.c_str(), sizeof s->install_folder);
    drv_frame(d);
    ASSERT_TRUE(drv_click(d, "InstallGo"));
    // The install runs on the hub's file thread; the frames take its answer.
    EXPECT_TRUE(drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; }));
    EXPECT_EQ(hub_test::read_text(folder + "/Tolvar Studio"), "the program\n");
    EXPECT_TRUE(fs::exists(places.dir.path + "/xdg/applications/Tolvar Studio.desktop"));
    EXPECT_FALSE(fs::exists(places.dir.path + "/Desktop/Tolvar Studio.desktop"));
    EXPECT_STREQ(drv_backend(d)->install_choice, "installed");
    EXPECT_STREQ(drv_backend(d)->toast, "Installed \xE2\x80\x94 find \"Tolvar Studio\" in the applications menu");
    drv_frame(d, 20);
    EXPECT_TRUE(drv_has(d, "Rail"));
    EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_ENGINE_VERSIONS) << "no engine yet, so the hub opens where one is got";
}

// The start's log reads true: the main page's moment also counts from when
// it was asked for, not over the time the user spent on the first-run screen,
// and nothing the build never ships is looked for and missed.
DRV_TEST(FirstRunScreen, ContinueWithoutInstallingEntersMain) {
    Places places;
    LogSince log;
    HubDriverOptions o;
    o.install_choice = "";
    DRV_START(d, o);
    ASSERT_TRUE(reach_install_screen(d));
    const int read_for_ms = 400; // the user reads the screen
    std::this_thread::sleep_for(std::chrono::milliseconds(read_for_ms));
    ASSERT_TRUE(drv_click(d, "InstallSkip"));
    drv_frame(d, 2);
    EXPECT_EQ(drv_backend(d)->phase, HUB_PHASE_MAIN);
    EXPECT_STREQ(drv_backend(d)->install_choice, "standalone");
    EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_ENGINE_VERSIONS) << "no engine yet, so the hub opens where one is got";
    EXPECT_NE(hub_test::read_text(drv_data_root(d) + "/hub.jxt").find("install_choice \"standalone\""), std::string::npos);

    ASSERT_TRUE(drv_run_until(d, [&] { return drv_hub(d)->main_text_whole != 0; }));
    std::string line = log.line_with("hub: main page shown with its text");
    double after_start = -1, after_asked = -1;
    size_t at = line.find("with its text ");
    ASSERT_NE(at, std::string::npos) << log.text();
    ASSERT_EQ(sscanf(line.c_str() + at, "with its text %lf ms after start, %lf ms after it was asked for", &after_start,
                     &after_asked),
              2)
        << line;
    EXPECT_GE(after_asked, 0) << line;
    EXPECT_GE(after_start - after_asked, read_for_ms) << line;
    EXPECT_FALSE(log.has("catalog.jxa")) << log.line_with("catalog.jxa");
}

DRV_TEST(FirstRunScreen, AnEmptyOrRelativeFolderIsRefused) {
    Places places;
    HubDriverOptions o;
    o.install_choice = "";
    DRV_START(d, o);
    ASSERT_TRUE(reach_install_screen(d));
    HubState *s = drv_hub(d);
    for (const char *folder : {"", "Programs/Tolvar"}) {
        cstr_copy(s->install_folder, folder, sizeof s->install_folder);
        drv_frame(d);
        ASSERT_TRUE(drv_click(d, "InstallGo"));
        drv_frame(d, 2);
        EXPECT_EQ(drv_backend(d)->phase, HUB_PHASE_FIRST_RUN) << folder;
        EXPECT_FALSE(fs::exists("Programs")) << folder;
        EXPECT_FALSE(drv_backend(d)->toast[0]) << "a disabled Install does nothing: " << drv_backend(d)->toast;
    }
    drv_png(d, "screens/first_run_relative.png");
}

} // namespace

// The install folder looks like a field: a click on it chooses a folder as
// Browse does, and the picker's answer becomes the folder.
DRV_TEST(FirstRunScreen, AClickOnTheFolderChoosesOne) {
    Places places;
    std::string bin = places.dir.path + "/bin";
    hub_test::write_text(bin + "/zenity", "#!/bin/sh\nprintf '%s\\n' /opt/picked\n");
    chmod((bin + "/zenity").c_str(), 0755);
    EnvGuard path("PATH", (bin + ":" + getenv("PATH")).c_str());
    HubDriverOptions o;
    o.install_choice = "";
    DRV_START(d, o);
    ASSERT_TRUE(reach_install_screen(d));
    HubState *s = drv_hub(d);
    ASSERT_TRUE(drv_click(d, "InstallPath"));
    EXPECT_TRUE(settle(d, [&] { return std::string(s->install_folder) == "/opt/picked"; }))
        << "the folder is " << s->install_folder;
    EXPECT_EQ(s->pending_pick, HUB_PICK_NONE);
}
