// The run-target menu under a project card's target chip: where "Run" starts
// the project, Debug or Release, and for iPhone targets the device. Every
// choice goes straight into the registry file.
#include "hub/ui/hub_ui_internal.h"

// Writes the registry from the entry as it stands, so callers must change the entry's fields
// before calling this.
static void hub__target_menu_done(HubState *s) {
    hub_projects_registry_save(&s->backend);
    hub_ui_card_menu_close(s);
}

static u32 hub__target_option(HubState *s, FlowElementId id, const char *label, bool checked) {
    HubMenuOptionSpec opt{};
    opt.id = id;
    opt.label = label;
    opt.checked = checked;
    opt.padding_y = 7;
    return hub_ui_menu_option(s, &opt);
}

// `i` must be a valid index into the backend's projects; it also keys the element ids, so each
// project's menu has its own.
void hub_ui_target_menu(HubState *s, u32 i, const char *const *offered, u32 count, const char *current) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[i];

    UIElementDecl menu{};
    hub_ui_menu_style(&menu, ui_idi("TargetMenu", i), 236, 0, 6, 8);
    menu.floating.attach_to = FLOW_ATTACH_TO_ELEMENT_WITH_ID;
    menu.floating.parent_id = ui_idi("Target", i).id;
    menu.floating.z_index = 20;
    hub_ui_open(&menu);
    // The app shell clears this flag before the pages are drawn and afterwards closes the menu on
    // a release outside it; without the flag, a click on a caption or the padding would close it
    // too.
    if (flow_open_element_hovered()) s->card_menu.hovered = 1;

    hub_ui_menu_caption(s, "RUN ON");
    // Keeps the spelling this project offers, "ios" or "iphone", for the device rows to store;
    // while null, the device section is left out.
    const char *iphone_target = nullptr;
    for (u32 k = 0; k < count; k++) {
        const char *t = offered[k];
        if (cstr_equal(t, "ios") || cstr_equal(t, "iphone")) iphone_target = t;
        // Each project has four ids, so `count` must not exceed 4: project 2 owns 8 to 11, and its
        // third target gets 10.
        if (hub__target_option(s, ui_idi("TargetOpt", 4 * i + k), hub_ui_target_label(t), cstr_equal(t, current))) {
            cstr_copy(e->run_target, t, sizeof e->run_target);
            hub__target_menu_done(s);
        }
    }

    hub_ui_menu_caption(s, "BUILD");
    if (hub__target_option(s, ui_idi("BuildOpt", 2 * i), "Debug", e->release == 0)) {
        e->release = 0;
        hub__target_menu_done(s);
    }
    if (hub__target_option(s, ui_idi("BuildOpt", 2 * i + 1), "Release", e->release == 1)) {
        e->release = 1;
        hub__target_menu_done(s);
    }

    if (iphone_target) {
        hub_ui_menu_caption(s, "IPHONE");
        // The cap matches the id stride of 8 below: project 1's devices take 8 to 15, and a ninth
        // would collide with project 2's first.
        u32 devices = b->ios_device_count < 8 ? b->ios_device_count : 8;
        if (devices == 0) {
            UIElementDecl note{};
            hub_ui_pad(&note, 10, 10, 5, 8);
            hub_ui_open(&note);
            HubTextStyle st = hub_ui_style(11, 400, HUB_COLOR_TEXT_SUBTITLE);
            hub_ui_text(s, "No iPhone connected", &st);
            hub_ui_close();
        }
        const char *chosen = hub_projects_run_device(b, i);
        for (u32 d = 0; d < devices; d++) {
            const HubIosDevice *device = &b->ios_devices[d];
            bool checked = chosen && cstr_equal(chosen, device->udid);
            if (hub__target_option(s, ui_idi("DeviceOpt", 8 * i + d), device->name, checked)) {
                // Picking a device also makes the iPhone the run target, so one click sets both.
                cstr_copy(e->run_target, iphone_target, sizeof e->run_target);
                cstr_copy(e->device_id, device->udid, sizeof e->device_id);
                hub__target_menu_done(s);
            }
        }
    }
    hub_ui_close();
}
