// What the engine screens' tests share on top of the hub driver: the texts
// the last layout drew, colour comparisons, registering a project, and
// frames that let the stand-in service and the build tool do their work.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/ui/layout/flow.h"
#include "engine/ui/layout/flow_internal.h"
#include "engine/ui/ui_system.h"
#include "hub/hub_state.h"
#include "hub/backend/hub_projects.h"
#include "hub/ui/hub_ui.h"
#include "os/os_http.h"
#include "support/hub_driver_test.h"

namespace engines_test {

// Every text the last layout drew, one a line.
inline std::string texts(HubDriver *d) {
    FlowContext *flow = drv_hub(d)->ui ? drv_hub(d)->ui->flow : nullptr;
    std::string all;
    for (i32 i = 0; flow && i < flow->renderCommands.length; i++) {
        const FlowRenderCommand &c = flow->renderCommands.items[i];
        if (c.commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        all.append(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length);
        all += "\n";
    }
    return all;
}
inline bool drew(HubDriver *d, const std::string &text) { return texts(d).find(text) != std::string::npos; }

// Within `tolerance` of the colour on every channel.
inline bool near(DrvPixel p, u8 r, u8 g, u8 b, int tolerance = 6) {
    return abs(p.r - r) <= tolerance && abs(p.g - g) <= tolerance && abs(p.b - b) <= tolerance;
}
inline ::testing::AssertionResult pixel_near(DrvPixel p, u8 r, u8 g, u8 b, int tolerance = 6) {
    if (near(p, r, g, b, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << (int)p.r << ", " << (int)p.g << ", " << (int)p.b
                                         << ") is not near (" << (int)r << ", " << (int)g << ", " << (int)b << ")";
}

// Frames until `done`, for the service and child processes; a pause after
// each, since every frame on the software device is costly.
inline bool settle(HubDriver *d, const std::function<bool()> &done, u32 budget_ms = DRV_WAIT_MS) {
    return drv_run_until(d, done, budget_ms, 40);
}

// The hub in its main phase on the given screen, its first frames run.
inline bool reach_main(HubDriver *d, HubScreen screen) {
    if (!drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; }, DRV_WAIT_MS, 2)) return false;
    drv_backend(d)->screen = screen;
    drv_frame(d, 20); // the page's fade
    return true;
}

// Writes the project file of `name` (with the extra lines) into `folder` and
// registers it; its index, or ~0u when the registry refused it.
inline u32 register_project(HubDriver *d, const std::string &folder, const std::string &name,
                            const std::string &extra = "") {
    hub_test::write_text(folder + "/jxproject.jxt", hub_test::project_file(name, extra));
    HubBackend *b = drv_backend(d);
    if (hub_projects_register(b, folder.c_str(), nullptr) != HUB_REGISTER_ADDED) return ~0u;
    return b->project_count - 1;
}

} // namespace engines_test

namespace engines_test {

using drv_test::service_faults;
using drv_test::service_release;

// The service's content folder, exported by the parent for the children.
constexpr const char *SERVICE_ROOT_ENV = "JX_TEST_SERVICE_ROOT";

} // namespace engines_test
