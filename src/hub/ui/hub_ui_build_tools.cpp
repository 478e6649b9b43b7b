// The build-tools dialog: the compiler toolchain install the build tool
// runs, with its phase, step and byte counts, a bar (determinate or
// sweeping), its latest message, and Dismiss and Retry after a failure.
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_kit.h"
#include "hub/ui/hub_ui_theme.h"
#include "lib/string_builder.h"

static const UIColor HUB_MUTED = {128.1f, 129.18f, 132.96f, 255};

// What the dialog shows of the newest progress record.
struct HubToolsView {
    const char *title;
    const char *status;
    const char *bytes; // null: no byte counts yet
    const char *message;
    f32 fraction;
    bool determinate;
};

static HubToolsView hub__tools_view(const HubToolchainJob *job) {
    Allocator fa = hub_ui_frame_alloc();
    const ProgressRecord *r = &job->install_last;
    bool failed = job->install_failed != 0;
    HubToolsView v{};
    v.title = hub_toolchain_action_label(job->code, 1);
    if (failed) {
        v.status = "Install failed";
    } else {
        v.status = r->kind == 9 ? "Extracting" : "Downloading";
        if (r->b_again != 0) v.status = format_string(fa, "% \xC2\xB7 % of %", v.status, r->a_again + 1, r->b_again).value;
    }
    if (r->total > 0)
        v.bytes = format_string(fa, "% / %", hub_ui_format_bytes(r->value), hub_ui_format_bytes(r->total)).value;
    v.message = r->text[0] ? cstr_dup(fa, r->text, (u32)strlen(r->text))
                : failed   ? "toolchain install failed"
                           : "Preparing...";
    if (r->total > 0) {
        v.fraction = (f32)((f64)r->value / (f64)r->total);
        v.determinate = true;
    } else if (r->b > 0) {
        v.fraction = (f32)r->a / (f32)r->b;
        v.determinate = true;
    } else {
        v.fraction = failed ? 1.0f : 0.0f;
    }
    return v;
}

static u32 hub__footer_button(HubState *hs, FlowElementId id, const char *label, bool accent) {
    HubButtonLook look{};
    if (accent) {
        look.primary = look.raised = 1;
        look.label = look.label_hover = {255, 255, 255, 255};
        look.hover_brightness = 1.1f;
    } else {
        look.border = HUB_COLOR_HAIRLINE;
        look.border_hover = {255, 255, 255, 76.5f};
        look.label = {255, 255, 255, 153};
        look.label_hover = {255, 255, 255, 255};
        look.hover_brightness = 1;
    }
    HubButtonSpec spec;
    hub_ui_button_spec(&spec, hs, id, label, 0, &look);
    spec.base = HUB_COLOR_PANEL;
    spec.height = 36;
    spec.width = 0;
    spec.padding_x = accent ? 18 : 15;
    spec.gap = 0;
    spec.corner_radius = 9;
    spec.font_size = 12;
    spec.weight = accent ? 700 : 600;
    return hub_ui_button(hs, &spec);
}

static void hub__tools_bar(HubState *hs, const HubToolsView *v, bool failed) {
    UIElementDecl track{};
    track.id = ui_id("ToolsBar");
    track.width.type = 1;
    track.height = {6, 6, 3};
    track.background = hub_ui_over({255, 255, 255, 17.85f}, HUB_COLOR_PANEL);
    for (f32 &r : track.corner_radius) r = 6;
    track.clip.horizontal = track.clip.vertical = 1;
    track.clip.no_scroll_x = track.clip.no_scroll_y = 1;
    hub_ui_open(&track);
    if (v->fraction > 0) {
        UIElementDecl fill{};
        fill.width = {v->fraction < 1 ? v->fraction : 1.0f, 0, 2};
        fill.height.type = 1;
        for (f32 &r : fill.corner_radius) r = 6;
        if (failed) {
            fill.background = {224, 85, 69, 255};
        } else {
            fill.background = {255, 255, 255, 255};
            hub_ui_brand_gradient(&fill.gradient, 1.0f);
        }
        hub_ui_open(&fill);
        flow_close_element();
    }
    if (!failed && !v->determinate) hub_ui_busy_bar(hs, 400, 0.3f);
    flow_close_element();
}

u32 hub_ui_tools_dialog(HubState *hs, f32 t) {
    HubBackend *b = &hs->backend;
    HubToolchainJob *job = &b->toolchain;
    bool failed = job->install_failed != 0;
    HubToolsView v = hub__tools_view(job);

    UIElementDecl panel;
    hub_ui_dialog_style(&panel, ui_id("ToolsDialog"), 440, t,
                        failed ? UIColor{224, 85, 69, 114.75f} : HUB_COLOR_HAIRLINE);
    hub_ui_open(&panel);
    u32 over = flow_open_element_hovered() ? 1 : 0;

    UIElementDecl body{};
    body.width.type = 1;
    body.direction = FLOW_TOP_TO_BOTTOM;
    body.padding[0] = body.padding[1] = body.padding[2] = 20;
    body.padding[3] = failed ? 20 : 18;
    body.child_gap = 14;
    hub_ui_open(&body);
    HubTextStyle title{};
    title.size = 16;
    title.color = {242, 242, 245, 255};
    title.display = 1;
    hub_ui_text(hs, v.title, &title);

    UIElementDecl row{};
    row.width.type = 1;
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = 10;
    hub_ui_open(&row);
    UIElementDecl status{};
    status.width.type = 1;
    hub_ui_open(&status);
    hub_ui_styled_text(hs, v.status, 12, 600, failed ? HUB_COLOR_ERROR_TEXT : HUB_COLOR_TEXT_HEADING);
    flow_close_element();
    if (v.bytes) hub_ui_styled_text(hs, v.bytes, 11.5f, 400, HUB_MUTED, 2);
    flow_close_element();

    hub__tools_bar(hs, &v, failed);
    hub_ui_styled_text(hs, v.message, 11.5f, 400, failed ? HUB_COLOR_ERROR_TEXT : HUB_MUTED, 0, 0, 0, 1.55f);
    flow_close_element();

    if (failed) {
        UIElementDecl footer{};
        footer.width.type = 1;
        footer.direction = FLOW_LEFT_TO_RIGHT;
        footer.align_x = FLOW_ALIGN_X_RIGHT;
        footer.padding[0] = footer.padding[1] = 20;
        footer.padding[3] = 18;
        footer.child_gap = 10;
        hub_ui_open(&footer);
        if (hub__footer_button(hs, ui_id("ToolsDismiss"), "Dismiss", false)) job->install_failed = 0;
        if (hub__footer_button(hs, ui_id("ToolsRetry"), "Retry", true)) {
            job->install_failed = 0;
            hub_toolchain_install_start(b);
        }
        flow_close_element();
    }
    flow_close_element();
    return over;
}
