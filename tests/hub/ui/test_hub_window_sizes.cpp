// Every screen of the hub at the smallest window it allows and at a few
// common sizes, read element by element from the last layout: nothing that
// shows may leave the window, and no two siblings of a row or a column may
// cover each other. Each picture is kept under build/screens/sizes/; those
// at 1180 x 772 are the ones docs/screens/default/ shows.
#include "support/hub_driver_test.h"

#include <cstdio>

#include "entrypoint/jx_engine.h"
#include "hub/hub_test_util.h"
#include "hub/backend/hub_report.h"
#include "hub/projects/hub_projects.h"
#include "hub/ui/hub_ui.h"

namespace {

namespace fs = std::filesystem;

struct Size {
    i32 width, height;
};

// A screen: how to reach it from a fresh hub, and its picture's name.
struct Screen {
    const char *name;
    bool first_run;
    void (*open)(HubDriver *d);
    void (*check)(HubDriver *d, Size size); // what the screen must show at a size; may be null
};

std::string g_project; // the project folder of the running case

void prepare_project(const std::string &root) {
    std::string tmp = fs::path(root).parent_path().parent_path().string();
    // The pictures show paths under "~", as on a user's machine.
    setenv("HOME", tmp.c_str(), 1);
    g_project = tmp + "/projects/Orbit of a Rather Long Name";
    hub_test::write_text(g_project + "/jxproject.jxt",
                         hub_test::project_file("\"Orbit of a Rather Long Name\"", "engine_version 1.2.0\n"));
    fs::create_directory_symlink(root + "/engines/1.2.0", g_project + "/jx");
}

void register_projects(HubDriver *d) {
    hub_projects_register(drv_backend(d), g_project.c_str(), nullptr);
    drv_frame(d, 2);
}

void open_projects(HubDriver *d) {
    register_projects(d);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
}

void open_new_project(HubDriver *d) { drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT; }

void open_engines(HubDriver *d) { drv_backend(d)->screen = HUB_SCREEN_ENGINE_VERSIONS; }

void open_publish(HubDriver *d) {
    register_projects(d);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
    drv_frame(d, 20);
    ASSERT_TRUE(drv_click(d, "More", 0));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "MorePublish", 0));
}

void open_first_run(HubDriver *) {}

// The dialogs, each opened by the button a user presses, over the page it
// comes from.
void open_modules_dialog(HubDriver *d) {
    drv_backend(d)->screen = HUB_SCREEN_ENGINE_VERSIONS;
    drv_frame(d, 10);
    ASSERT_TRUE(drv_click(d, "Modules", 0));
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_has(d, "ModulesCancel"); }));
}

void open_report_dialog(HubDriver *d) {
    register_projects(d);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
    hub_report_open(drv_backend(d), 0, nullptr);
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_has(d, "ReportSend"); }));
}

void open_confirm_dialog(HubDriver *d) {
    open_projects(d);
    drv_frame(d, 20);
    ASSERT_TRUE(drv_click(d, "More", 0));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "MoreRemove", 0));
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_has(d, "DialogConfirm"); }));
}

// Two templates a row at 800 wide: the third sits below the gallery's edge
// unless the window is tall, and the header says so.
void check_new_project(HubDriver *d, Size size) {
    bool one_row_shows = size.width < 960 && size.height < 700;
    EXPECT_EQ(drv_has(d, "NpTplMore"), one_row_shows) << size.width << "x" << size.height;
}

// The element's place for a message: its own name or that of its nearest
// named ancestor, with the element's box.
std::string describe(const std::vector<DrvElement> &all, i32 i) {
    std::string path;
    for (i32 at = i; at >= 0 && path.size() < 80; at = all[(size_t)at].parent) {
        const DrvElement &e = all[(size_t)at];
        if (e.name.empty()) continue;
        path = path.empty() ? e.name : e.name + "/" + path;
    }
    if (all[(size_t)i].text) path += " (text)";
    const DrvBox &b = all[(size_t)i].box;
    char box[96];
    snprintf(box, sizeof box, " at %.1f,%.1f %.1fx%.1f", b.x, b.y, b.width, b.height);
    return (path.empty() ? std::string("(anonymous)") : path) + box;
}

bool overlaps(const DrvBox &a, const DrvBox &b) {
    const f32 slack = 1.0f; // rounding of fractional layouts
    f32 w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    f32 h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > slack && h > slack;
}

bool shows(const DrvBox &b) { return b.width > 0 && b.height > 0; }

bool inside(const DrvBox &inner, const DrvBox &outer) {
    const f32 slack = 1.0f; // rounding of fractional layouts
    return inner.x >= outer.x - slack && inner.y >= outer.y - slack &&
           inner.x + inner.width <= outer.x + outer.width + slack &&
           inner.y + inner.height <= outer.y + outer.height + slack;
}

// Lines naming each element that leaves the window or sticks out of its
// parent, and each pair of siblings of a row or column that cover each
// other. Only a scrolling ancestor may hide part of an element: one that
// merely cuts what overflows it hides a fault, as a clipped label.
std::vector<std::string> layout_faults(HubDriver *d, Size size) {
    std::vector<std::string> faults;
    std::vector<DrvElement> all = drv_elements(d);
    const DrvBox window = {0, 0, (f32)size.width, (f32)size.height};
    for (size_t i = 0; i < all.size(); i++) {
        const DrvElement &e = all[i];
        if (!shows(e.visible) || !shows(e.scrolled)) continue;
        // A child of a clipping parent is cut by it on purpose (a picture
        // cropped by its tile, the art covering the first-run screen).
        bool cropped = e.parent >= 0 && all[(size_t)e.parent].clips;
        if (!cropped && !inside(e.scrolled, window)) faults.push_back("outside the window: " + describe(all, (i32)i));
        if (e.floating || e.parent < 0) continue;
        const DrvElement &parent = all[(size_t)e.parent];
        if (!cropped && !inside(e.scrolled, parent.scrolled))
            faults.push_back("outside its parent: " + describe(all, (i32)i) + " in " + describe(all, e.parent));
    }
    for (size_t i = 0; i < all.size(); i++) {
        const DrvElement &a = all[i];
        if (a.floating || a.parent < 0 || a.parent_direction == FLOW_STACK || !shows(a.visible)) continue;
        for (size_t j = i + 1; j < all.size(); j++) {
            const DrvElement &b = all[j];
            if (b.parent != a.parent || b.floating || !shows(b.visible)) continue;
            if (overlaps(a.visible, b.visible))
                faults.push_back("overlap: " + describe(all, (i32)i) + " and " + describe(all, (i32)j));
        }
    }
    return faults;
}

const Screen k_screens[] = {
    {"first_run", true, open_first_run, nullptr},
    {"projects", false, open_projects, nullptr},
    {"new_project", false, open_new_project, check_new_project},
    {"engine_versions", false, open_engines, nullptr},
    {"publish", false, open_publish, nullptr},
    {"modules_dialog", false, open_modules_dialog, nullptr},
    {"report_dialog", false, open_report_dialog, nullptr},
    {"confirm_dialog", false, open_confirm_dialog, nullptr},
};

const Screen *g_screen; // the case the child run walks

// One hub per screen (a hub starts once per run), walked through every size.
void walk_screen_at_every_size() {
    const Screen &screen = *g_screen;
    const JxAppConfig *app = jx_app_config();
    const Size sizes[] = {{app->min_width, app->min_height}, {800, 600}, {1180, 772}, {1920, 1080}};
    HubDriverOptions o;
    o.prepare = [](const std::string &root) {
        hub_test::install_engine(root + "/engines", "1.2.0", {"core", "wasm"});
        prepare_project(root);
    };
    if (screen.first_run) o.install_choice = "";
    DRV_START(d, o);
    HubPhase phase = screen.first_run ? HUB_PHASE_FIRST_RUN : HUB_PHASE_MAIN;
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_backend(d)->phase == phase; }));
    drv_set_dt(d, 0.1f);
    screen.open(d);
    for (Size size : sizes) {
        drv_resize(d, size.width, size.height);
        // A tenth of a second a frame: the page's tweens end within these.
        drv_frame(d, 10);
        std::string tag =
            std::string(screen.name) + "_" + std::to_string(size.width) + "x" + std::to_string(size.height);
        EXPECT_TRUE(drv_png(d, "screens/sizes/" + tag + ".png")) << tag;
        for (const std::string &fault : layout_faults(d, size)) ADD_FAILURE() << tag << ": " << fault;
        if (screen.check) screen.check(d, size);
    }
}

class HubWindowSizes : public testing::TestWithParam<Screen> {};

TEST_P(HubWindowSizes, NoElementLeavesTheWindowOrCoversASibling) {
    g_screen = &GetParam();
    drv_test::run_in_child(walk_screen_at_every_size);
}

INSTANTIATE_TEST_SUITE_P(Screens, HubWindowSizes, testing::ValuesIn(k_screens),
                         [](const testing::TestParamInfo<Screen> &p) { return std::string(p.param.name); });

} // namespace
