// The build panel: a floating card in the window's bottom-right corner that
// follows one project's build over a six-step track and, once the build has
// failed, shows the error with the ways to act on it (the log, a terminal,
// an AI agent). Also the stage and run-target texts that the project cards
// and the publish panels share.
//
// A project's panel flag is its `run_active` word and the panel's age its
// `run_time`: the backend sets the two when a run starts, clears the flag
// once the game launches (or the run ends or is stopped) and sets it again
// when the build fails.
#include "hub/ui/hub_ui_internal.h"

static const char *const HUB_TRACK_LABELS[6] = {"Preparing…", "Preparing assets", "Compiling",
                                                 "Linking",    "Launching…",       "Finishing…"};

static const f32 HUB_PANEL_DELAY = 0.25f;

// A step that is over is no longer going on: its label loses the "…".
static const char *hub__step_done_label(u32 row) {
    const char *label = HUB_TRACK_LABELS[row < 6 ? row : 0];
    u32 length = (u32)strlen(label);
    if (length >= 3 && memcmp(label + length - 3, "…", 3) == 0)
        return hub_ui_format("%", String{label, length - 3});
    return label;
}

u32 hub_ui_build_stage_step(u32 stage) {
    switch (stage) {
    case HUB_STAGE_ASSETS: return 1;
    case HUB_STAGE_COMPILING: return 2;
    case HUB_STAGE_LINKING: return 3;
    case HUB_STAGE_LAUNCHING:
    case HUB_STAGE_RUNNING: return 4;
    case HUB_STAGE_FINISHING: return 5;
    default: return 0;
    }
}

u32 hub_ui_build_failed_step(const ProgressRecord *failure, u32 seen) {
    // Frames sample only the newest record, so a stage that began and failed
    // between two frames is known from the failure record alone.
    u32 step = failure->value < HUB_STAGE_FAILED ? hub_ui_build_stage_step((u32)failure->value) : 0;
    return step ? step : seen;
}

const char *hub_ui_build_stage_text(const ProgressRecord *record) {
    switch (record->kind) {
    case HUB_STAGE_ASSETS:
        if (record->b == 0) return "Preparing assets";
        return hub_ui_format("Preparing assets (step % of %)", record->a, record->b);
    case HUB_STAGE_COMPILING: return record->text[0] ? hub_ui_temp_string(record->text) : "Compiling";
    case HUB_STAGE_LINKING: return "Linking";
    case HUB_STAGE_LAUNCHING:
    case HUB_STAGE_RUNNING: return "Launching…";
    case HUB_STAGE_FINISHING: return "Finishing…";
    default: return "Preparing…";
    }
}

const char *hub_ui_target_label(const char *target) {
    // The host's own target ("linux" here) reads "Desktop" as the other
    // desktop systems do.
    if (cstr_equal(target, "windows") || cstr_equal(target, "macos") || cstr_equal(target, "linux")) return "Desktop";
    if (cstr_equal(target, "ios")) return "iOS";
    if (cstr_equal(target, "iphone")) return "iPhone";
    if (cstr_equal(target, "wasm")) return "Wasm";
    if (cstr_equal(target, "wasm ios")) return "Wasm iOS";
    return target;
}

// The first project whose panel has been up for more than a quarter second.
static i32 hub__build_panel_project(const HubBackend *b) {
    u32 count = b->project_count < HUB_MAX_PROJECTS ? b->project_count : HUB_MAX_PROJECTS;
    for (u32 i = 0; i < count; i++)
        if (b->projects[i].run_active && b->projects[i].run_time > HUB_PANEL_DELAY) return (i32)i;
    return -1;
}

b32 hub_ui_build_panel_showing(const HubState *s) { return hub__build_panel_project(&s->backend) >= 0; }

static const f32 HUB_PANEL_MARGIN = 22; // from the window's right and bottom edges

f32 hub_ui_build_panel_room(const HubState *s) {
    if (!hub_ui_build_panel_showing(s)) return 0;
    FlowElementBox box = flow_element_box(ui_id("BuildPanel"));
    // Before its first layout the panel's height is not known yet; the
    // room follows a frame later.
    return box.found && box.height > 0 ? box.height + HUB_PANEL_MARGIN : 0;
}

// "Show full log" and "Open in Terminal": width from the label.
static u32 hub__panel_action(HubState *s, FlowElementId id, const char *label, const char *icon) {
    HubButtonSpec desc = {.base = HUB_COLOR_PANEL, .icon = icon, .icon_size = 12};
    desc.width = hub_ui_button_label_width(s, label, &desc);
    return hub_ui_role_button(s, id, label, HUB_BUTTON_SECONDARY, &desc);
}

void hub_ui_build_actions(HubState *s, u32 p) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[p];
    i32 agent = hub_tools_preferred_agent(b, p);

    UIElementDecl box{};
    box.width = hub_ui_fixed(306);
    box.height = hub_ui_fit(0);
    box.direction = FLOW_WRAP_ROW;
    box.child_gap = 6;
    box.margin[2] = 2;
    hub_ui_open(&box);
    if (e->log_path[0] && hub__panel_action(s, ui_id("BuildShowLog"), "Show full log", HUB_GLYPH_LOG))
        hub_projects_open_log(b, p);
    // The engine's build tool is looked for before the terminal opens.
    const char *terminal = e->terminal_check ? "Opening\xE2\x80\xA6" : "Open in Terminal";
    if (hub__panel_action(s, ui_id("BuildTerminal"), terminal, HUB_GLYPH_TERMINAL)) hub_projects_run_in_terminal(b, p);
    if (agent >= 0) {
        const HubToolEntry *tool = &b->agents.entries[agent];
        const char *label = hub_ui_format("Ask %", tool->display_name);
        HubButtonSpec desc = {.base = HUB_COLOR_PANEL, .icon_size = 13};
        desc.width = hub_ui_button_label_width(s, label, &desc);
        if (tool->logo < JX_COUNT(s->tool_logos)) desc.image = s->tool_logos[tool->logo];
        if (hub_ui_role_button(s, ui_id("BuildAskAI"), label, HUB_BUTTON_AGENT, &desc))
            hub_tools_ask_agent_fix(b, p, (u32)agent);
    }
    hub_ui_close();
}

// One row of the track: done, current (spinning), failed current or pending.
static void hub__track_row(HubState *s, u32 row, u32 current, bool failed, const ProgressRecord *record) {
    bool done = row < current;
    bool is_current = row == current;
    UIElementDecl d{};
    d.width = hub_ui_grow();
    d.child_gap = 9;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&d);

    UIElementDecl icon{};
    icon.width = hub_ui_fixed(14);
    icon.height = hub_ui_fixed(14);
    icon.align_x = FLOW_ALIGN_X_CENTER;
    icon.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&icon);
    if (done) {
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_CHECK, 13, HUB_COLOR_ORANGE_TEXT, 0);
    } else if (is_current && failed) {
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_ERROR_ALT, 12, HUB_COLOR_ERROR_TEXT, 0);
    } else if (is_current) {
        hub_ui_spinner(s, HUB_GLYPH_SPINNER_ALT, 12, HUB_COLOR_ORANGE_TEXT, HUB_SPIN_STATUS);
    } else {
        UIElementDecl dot{};
        dot.width = hub_ui_fixed(5);
        dot.height = hub_ui_fixed(5);
        hub_ui_radius(&dot, 2.5f);
        dot.background = hub_ui_color_over(HUB_COLOR_PENDING_DOT, HUB_COLOR_PANEL);
        hub_ui_open(&dot);
        hub_ui_close();
    }
    hub_ui_close();

    UIColor color = done ? HUB_COLOR_TEXT_FINISHED
                    : is_current ? (failed ? HUB_COLOR_ERROR_TEXT : HUB_COLOR_TEXT_HEADING)
                                 : HUB_COLOR_TEXT_PENDING;
    const char *label = is_current && !failed ? hub_ui_build_stage_text(record)
                        : done                 ? hub__step_done_label(row)
                                               : HUB_TRACK_LABELS[row];
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubTextStyle st = hub_ui_style(11.5f, 400, color, FLOW_TEXT_TRUNCATE_END);
    hub_ui_text(s, label, &st);
    hub_ui_close();
    hub_ui_close();
}

static void hub__panel_header(HubState *s, HubProjectEntry *e, bool failed, const char *target) {
    UIElementDecl row{};
    row.width = hub_ui_grow();
    hub_ui_pad(&row, 16, 16, 14, 12);
    row.child_gap = 10;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);

    UIElementDecl dot{};
    dot.width = hub_ui_fixed(7);
    dot.height = hub_ui_fixed(7);
    hub_ui_radius(&dot, 3.5f);
    dot.background = failed ? HUB_COLOR_FAILURE : HUB_COLOR_ORANGE;
    hub_ui_open(&dot);
    hub_ui_close();

    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_TOP_TO_BOTTOM, 3);
    HubTextStyle title = hub_ui_style(13, 700, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_TRUNCATE_END);
    hub_ui_text(s, failed ? hub_ui_format("Build failed · %", e->name) : hub_ui_format("Building %", e->name),
                &title);
    HubTextStyle sub = hub_ui_style(10.5f, 400, HUB_COLOR_TEXT_SUBTITLE);
    const char *subtitle = failed ? hub_ui_format("Target: %", target)
                                  : hub_ui_format("Target: % · %", target, hub_ui_build_stage_text(&e->last_record));
    hub_ui_text(s, subtitle, &sub);
    hub_ui_close();

    const HubButtonSpec hide = {.base = HUB_COLOR_PANEL, .height = 26, .padding_x = 10, .font_size = 10.5f};
    if (hub_ui_role_button(s, ui_id("BuildPanelButton"), failed ? "Dismiss" : "Hide", HUB_BUTTON_OUTLINE_STEADY, &hide))
        e->run_active = 0;
    hub_ui_close();
}

static void hub__panel_bar(HubState *s, HubProjectEntry *e, bool failed) {
    const ProgressRecord *r = &e->last_record;
    bool counted = r->kind == HUB_STAGE_ASSETS && r->b != 0;
    f32 fraction = failed ? 1.0f : counted ? (f32)r->a / (f32)r->b : 0.0f;

    UIElementDecl row{};
    row.width = hub_ui_grow();
    hub_ui_pad(&row, 16, 16, 0, 0);
    hub_ui_open(&row);
    hub_ui_progress_bar_open(ui_id("BuildBar"), 0, 3, 3, fraction, failed, HUB_COLOR_PANEL);
    if (!failed && !counted) hub_ui_busy_bar(s, 308, 0.3f);
    hub_ui_close();
    hub_ui_close();
}

static void hub__panel_error(HubState *s, HubProjectEntry *e) {
    UIElementDecl box{};
    box.id = ui_id("BuildError");
    box.width = hub_ui_grow();
    hub_ui_pad(&box, 11, 11, 9, 9);
    box.margin[2] = 4;
    hub_ui_radius(&box, 8);
    box.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_FAILURE, 0.08f), HUB_COLOR_PANEL);
    hub_ui_hairline(&box, hub_ui_color(HUB_COLOR_FAILURE, 0.35f), HUB_COLOR_PANEL);
    hub_ui_open(&box);
    HubTextStyle st = hub_ui_style(11, 400, HUB_COLOR_ERROR_BLOCK_TEXT, FLOW_TEXT_WRAP_WORDS, 0, 0, 1.55f);
    hub_ui_text(s, e->last_record.text[0] ? e->last_record.text : "build failed", &st);
    hub_ui_close();
}

void hub_ui_build_panel(HubState *s) {
    HubBackend *b = &s->backend;
    i32 found = hub__build_panel_project(b);
    if (found < 0) {
        hub_tween_stop(s, HUB_TWEEN_BUILD_PANEL);
        return;
    }
    f32 shown = hub_tween_step(s, HUB_TWEEN_BUILD_PANEL, HUB_TWEEN_SPEED_DIALOG);

    u32 p = (u32)found;
    HubProjectEntry *e = &b->projects[p];
    bool failed = e->last_record.kind == HUB_STAGE_FAILED;
    u32 current = failed ? s->build_steps[p] : hub_ui_build_stage_step(e->last_record.kind);
    if (current > 5) current = 0;
    const char *targets[4];
    u32 n = hub_projects_run_targets(b, p, targets, 4);
    const char *target = hub_ui_target_label(hub_projects_run_target(b, p, targets, n));

    UIElementDecl panel{};
    panel.id = ui_id("BuildPanel");
    panel.width = hub_ui_fixed(340);
    panel.height = hub_ui_fit(0);
    panel.direction = FLOW_TOP_TO_BOTTOM;
    panel.background = HUB_COLOR_PANEL;
    hub_ui_radius(&panel, 13);
    hub_ui_hairline(&panel, failed ? hub_ui_color(HUB_COLOR_FAILURE, 0.45f) : HUB_COLOR_HAIRLINE, HUB_COLOR_PANEL);
    panel.floating.attach_to = FLOW_ATTACH_TO_ROOT;
    panel.floating.element_attach = 8;
    panel.floating.parent_attach = 8;
    panel.floating.offset_x = -HUB_PANEL_MARGIN;
    panel.floating.offset_y = -HUB_PANEL_MARGIN;
    panel.floating.z_index = hub_ui_any_modal_open(s) ? 35 : 45;
    panel.has_opacity = 1;
    panel.opacity = shown;
    if (shown < 1) {
        panel.transform.enabled = 1;
        panel.transform.translate_y = (1 - shown) * 8;
    }
    panel.shadow = UIShadow{HUB_COLOR_SHADOW_BUILD_PANEL, 0, 24, 56, -18, 0};
    hub_ui_open(&panel);

    hub__panel_header(s, e, failed, target);
    hub__panel_bar(s, e, failed);

    UIElementDecl track{};
    track.width = hub_ui_grow();
    hub_ui_pad(&track, 16, 16, 12, 14);
    track.child_gap = 8;
    track.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&track);
    for (u32 row = 0; row < 6; row++) hub__track_row(s, row, current, failed, &e->last_record);
    if (failed) {
        hub__panel_error(s, e);
        hub_ui_build_actions(s, p);
    }
    hub_ui_close();
    hub_ui_close();
}
