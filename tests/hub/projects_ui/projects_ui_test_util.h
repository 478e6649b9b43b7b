// What the project pages' screen tests share: project folders beside the
// driver's data root, registering them, the registry file's text, and the
// pictures each state leaves under build/screens/projects/.
#pragma once
#include "engine/ui/layout/flow_internal.h"
#include "engine/ui/ui_frame_damage.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_internal.h"
#include "support/hub_driver_test.h"

namespace projects_ui {
namespace fs = std::filesystem;

// "<tmp>/projects/<name>": a project file pinned to `pin` (when given) with
// its engine linked as "jx", the way the build tool leaves a new project.
inline std::string make_project(HubDriver *d, const std::string &name, const std::string &pin = "1.3.0") {
    std::string tmp = fs::path(drv_data_root(d)).parent_path().parent_path().string();
    std::string folder = tmp + "/projects/" + name;
    hub_test::write_text(folder + "/jxproject.jxt",
                         hub_test::project_file(name, pin.empty() ? "" : "engine_version " + pin + "\n"));
    if (!pin.empty()) fs::create_directory_symlink(drv_data_root(d) + "/engines/" + pin, folder + "/jx");
    return folder;
}

// Adds the folder through the backend's add, as "Add Existing" does, and
// frames until the file thread's look at it has landed.
inline bool add_project(HubDriver *d, const std::string &folder) {
    HubBackend *b = drv_backend(d);
    hub_projects_add(b, folder.c_str());
    return drv_run_until(d, [&] { return !b->adding; });
}

// Registers the folders (as "Add Existing" does) and lets a frame show them.
inline void add_projects(HubDriver *d, const std::vector<std::string> &names, const std::string &pin = "1.3.0") {
    for (const std::string &n : names) EXPECT_TRUE(add_project(d, make_project(d, n, pin))) << n;
    drv_frame(d, 2);
}

inline u32 project_index(HubDriver *d, const std::string &name) {
    HubBackend *b = drv_backend(d);
    for (u32 i = 0; i < b->project_count; i++)
        if (name == b->projects[i].name) return i;
    return ~0u;
}

// Driver options with engine 1.3.0 installed.
inline HubDriverOptions one_engine() {
    HubDriverOptions o;
    o.engines = {"1.3.0"};
    return o;
}

// The last layout's text command that draws exactly `text`, or null.
inline const FlowRenderCommand *text_command(HubDriver *d, const std::string &text) {
    FlowContext *flow = drv_hub(d)->ui ? drv_hub(d)->ui->flow : nullptr;
    for (i32 i = 0; flow && i < flow->renderCommands.length; i++) {
        const FlowRenderCommand &c = flow->renderCommands.items[i];
        const FlowStringSlice &s = c.renderData.text.stringContents;
        if (c.commandType == FLOW_RENDER_COMMAND_TYPE_TEXT && std::string(s.chars, (size_t)s.length) == text) return &c;
    }
    return nullptr;
}

// The width of `text` in the font, size and spacing of a text command.
inline f32 text_width_as(HubDriver *d, const FlowRenderCommand *c, const std::string &text) {
    UISystem *ui = drv_hub(d)->ui;
    const FlowTextRenderData &t = c->renderData.text;
    UIResolvedFont font = ui_font_resolve(ui, t.fontId);
    return ui_measure_text(ui, &font, text.data(), (u32)text.size(), t.fontSize, t.letterSpacing, nullptr, nullptr);
}

inline std::string registry_text(HubDriver *d) { return hub_test::read_text(drv_data_root(d) + "/projects.jxt"); }

// A modules receipt, so the engine offers the web targets.
inline void add_module(const std::string &root, const std::string &version, const std::string &module) {
    hub_test::write_text(root + "/engines/" + version + "/components/" + module + ".jxt",
                         "type JxComponentReceipt\nversion 1\n---\nname \"" + module + "\"\nversion \"1.0\"\n");
}

inline void picture(HubDriver *d, const std::string &name) {
    EXPECT_TRUE(drv_png(d, "screens/projects/" + name + ".png")) << name;
}

// Frames (with a little pause for the build tool) until `done`.
inline bool wait_for(HubDriver *d, const std::function<bool()> &done, u32 budget_ms = DRV_WAIT_MS) {
    return drv_run_until(d, done, budget_ms, 5);
}

// Frames until a run asked for has started (its build tool is looked for
// off the frame first); whether it did.
inline bool run_started(HubDriver *d, const HubProjectEntry *e) {
    return wait_for(d, [&] { return !e->run_check && !e->run_start; }) && e->running;
}

// The main phase with the Projects page shown and its tween finished, at
// a frame time of 0.1 s.
inline HubDriver *start_on_projects(const HubDriverOptions &o) {
    HubDriver *d = drv_start(o);
    if (!d) return nullptr;
    if (!drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; })) return nullptr;
    // Frames on the software device are slow: a tenth of a second each lets
    // the tweens finish in a few of them.
    drv_set_dt(d, 0.1f);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
    drv_frame(d, 4);
    return d;
}

} // namespace projects_ui
