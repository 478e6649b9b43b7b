// The build-tools dialog: the compiler toolchain install the build tool
// runs, with its phase, step and byte counts, a bar (determinate or
// sweeping), its latest message, and Dismiss and Retry after a failure.
#include "hub/ui/hub_ui_internal.h"
#include "lib/string_builder.h"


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

static void hub__tools_bar(HubState *s, const HubToolsView *v, bool failed) {
    hub_ui_progress_bar_open(ui_id("ToolsBar"), 0, 6, 6, v->fraction, failed, HUB_COLOR_PANEL);
    if (!failed && !v->determinate) hub_ui_busy_bar(s, 400, 0.3f);
    hub_ui_close();
}

u32 hub_ui_tools_dialog(HubState *s, f32 t) {
    HubBackend *b = &s->backend;
    HubToolchainJob *job = &b->toolchain;
    bool failed = job->install_failed != 0;
    HubToolsView v = hub__tools_view(job);

    UIElementDecl panel;
    hub_ui_dialog_style(&panel, ui_id("ToolsDialog"), 440, t,
                        failed ? hub_ui_color(HUB_COLOR_FAILURE, 0.45f) : HUB_COLOR_HAIRLINE);
    hub_ui_open(&panel);
    u32 over = flow_open_element_hovered() ? 1 : 0;

    UIElementDecl body{};
    body.width = hub_ui_grow();
    body.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad(&body, 20, 20, 20, failed ? 20 : 18);
    body.child_gap = 14;
    hub_ui_open(&body);
    HubTextStyle title{};
    title.size = 16;
    title.color = HUB_COLOR_TEXT_HEADING;
    title.display = 1;
    hub_ui_text(s, v.title, &title);

    UIElementDecl row{};
    row.width = hub_ui_grow();
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = 10;
    hub_ui_open(&row);
    UIElementDecl status{};
    status.width = hub_ui_grow();
    hub_ui_open(&status);
    hub_ui_styled_text(s, v.status, 12, 600, failed ? HUB_COLOR_ERROR_TEXT : HUB_COLOR_TEXT_HEADING);
    hub_ui_close();
    if (v.bytes) hub_ui_styled_text(s, v.bytes, 11.5f, 400, HUB_COLOR_TEXT_FOOTNOTE, 2);
    hub_ui_close();

    hub__tools_bar(s, &v, failed);
    hub_ui_styled_text(s, v.message, 11.5f, 400, failed ? HUB_COLOR_ERROR_TEXT : HUB_COLOR_TEXT_FOOTNOTE, 0, 0, 0, 1.55f);
    hub_ui_close();

    if (failed) {
        UIElementDecl footer{};
        footer.width = hub_ui_grow();
        footer.direction = FLOW_LEFT_TO_RIGHT;
        footer.align_x = FLOW_ALIGN_X_RIGHT;
        hub_ui_pad(&footer, 20, 20, 0, 18);
        footer.child_gap = 10;
        hub_ui_open(&footer);
        const HubButtonSpec dismiss = {
            .base = HUB_COLOR_PANEL, .height = 36, .padding_x = 15, .corner_radius = 9, .font_size = 12};
        const HubButtonSpec retry = {
            .base = HUB_COLOR_PANEL, .height = 36, .padding_x = 18, .corner_radius = 9, .font_size = 12, .weight = 700};
        if (hub_ui_role_button(s, ui_id("ToolsDismiss"), "Dismiss", HUB_BUTTON_OUTLINE, &dismiss))
            job->install_failed = 0;
        if (hub_ui_role_button(s, ui_id("ToolsRetry"), "Retry", HUB_BUTTON_PRIMARY, &retry)) {
            job->install_failed = 0;
            hub_toolchain_install_start(b);
        }
        hub_ui_close();
    }
    hub_ui_close();
    return over;
}
