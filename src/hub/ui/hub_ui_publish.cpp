// The Publish page: back link and title, the main panel with the platform
// and threading choices, what blocks a publish and its fix, the panel of the
// running or finished publish, and the settings form below.
#include "hub/ui/hub_ui_internal.h"
#include "lib/thread_context.h"


// Where "Learn more" about threads in iPhone and iPad browsers leads.
static const char k_threads_help_url[] =
    "https://developer.mozilla.org/en-US/docs/Web/JavaScript/Reference/Global_Objects/SharedArrayBuffer";

// ---- blocker ----

HubPublishBlocker hub_ui_publish_blocker(HubState *s, u32 p, HubPublishTarget t) {
    // Answers in two stages. First come lasting obstacles, which set a code and often offer a fix;
    // if there are none, passing ones such as a running build give a message only, with the code
    // left at HUB_PUBLISH_OK. The result starts zeroed, so message and fix are null unless set.
    HubBackend *b = &s->backend;
    const HubProjectEntry *e = &b->projects[p];
    // Formatted texts live in frame memory, so the result must be asked for again each frame and
    // not kept.
    Allocator frame = hub_ui_frame_alloc();
    HubPublishBlocker B = {};
    B.code = (i32)hub_publish_check_target(b, p, t);
    u32 row = 0;
    switch (B.code) {
    case HUB_PUBLISH_TOOLS_MISSING:
        B.message = "Build tools aren\xE2\x80\x99t installed";
        B.fix = "Install build tools";
        break;
    case HUB_PUBLISH_MODULE_MISSING: {
        const char *L = t == HUB_PUBLISH_IOS ? "iOS" : "Web";
        const char *version = e->engine_version;
        const char *with_version = "v% doesn\xE2\x80\x99t have % support installed";
        const char *without = "This project\xE2\x80\x99s engine doesn\xE2\x80\x99t have % support";
        // Reads like "v1.4 doesn’t have Web support installed"; a project without a known version
        // gets the sentence that names no version.
        B.message = version[0] ? format_string(frame, with_version, version, L).value
                               : format_string(frame, without, L).value;
        // The fix adds the module to an installed engine, so it is offered only if the project's
        // engine has a row in that list. Otherwise the message stands alone.
        if (hub_publish_engine_row(b, p, &row)) B.fix = format_string(frame, "Add % support", L).value;
        break;
    }
    case HUB_PUBLISH_NO_TEAM:
        B.message = "No Apple team or signing found";
        B.fix = "Set up signing";
        break;
    default: break;
    }
    // can_publish is still zero here, so a lasting obstacle blocks the publish even if its code
    // has no message of its own.
    if (B.code != HUB_PUBLISH_OK) return B;
    const HubPublishJob *j = &b->publish.job;
    // The project's own run is named first, since the user can end it from here; then a publish
    // under way, then other work.
    if (e->running) {
        B.message = e->last_record.kind == HUB_STAGE_RUNNING ? "Stop the running game first" : "Stop the build first";
    } else if (j->running) {
        // When the running publish is this project's own, no message is needed for that: the page
        // shows its progress instead.
        if (j->project_index != (i32)p) B.message = "Another project is publishing";
        else if (b->toolchain.install_running) B.message = "Build tools are installing";
    } else if (hub_publish_busy(b)) {
        B.message = "Another project is building";
    } else if (b->toolchain.install_running) {
        B.message = "Build tools are installing";
    }
    // The job is tested again because this project's own publish leaves the message empty and must
    // still not be started a second time.
    B.can_publish = !B.message && !j->running;
    return B;
}

void hub_ui_publish_start(HubState *s, u32 project) {
    HubBackend *b = &s->backend;
    // Only this start's own refusal may show, never a message an earlier run
    // left behind; that message is put back when this start wrote none.
    char previous[HUB_RUN_MESSAGE_SIZE];
    cstr_copy(previous, b->run_message, sizeof previous);
    // Emptied before the start so that any text found afterwards is known to come from it.
    b->run_message[0] = 0;
    bool started = hub_publish_start(b, project);
    // The status line gets a temporary string rather than the backend's buffer, which the next
    // start empties.
    if (!started && b->run_message[0]) hub_status_error(b, hub_ui_temp_string(b->run_message));
    if (!b->run_message[0]) cstr_copy(b->run_message, previous, sizeof b->run_message);
}

// ---- main panel ----

static void hub__fix_clicked(HubState *s, u32 p, const HubPublishBlocker *B) {
    // Carries out the fix named on the button. The cases have to match those where
    // hub_ui_publish_blocker sets a fix text, or a button would do nothing.
    HubBackend *b = &s->backend;
    switch (B->code) {
    case HUB_PUBLISH_TOOLS_MISSING: hub_toolchain_missing_dialog(b, b->toolchain.code); break;
    case HUB_PUBLISH_MODULE_MISSING: {
        u32 row = 0;
        // The blocker keeps only its texts and code, not the engine's row, so the row is looked up
        // again; if it is no longer found, the click does nothing.
        if (!hub_publish_engine_row(b, p, &row)) break;
        const InstalledSdkEntry *engine = &b->engines.list.entries[row];
        hub_engines_install_module(b, engine->version, 0, hub_engine_is_source(engine) ? 1 : 0);
        break;
    }
    // Nothing opens here: the page itself scrolls to the signing group at its end, as soon as that
    // group has been laid out.
    case HUB_PUBLISH_NO_TEAM:
        s->publish_form.scroll_to_ios_signing = 1;
        s->publish_form.ios_signing_highlight = 1.4f;
        break;
    default: break;
    }
}

// The button is drawn even when publishing is blocked, greyed and with the reason beside it, so
// the user sees both what is wanted and what stands in the way.
static void hub__publish_row(HubState *s, u32 p, HubPublishTarget t, const HubPublishBlocker *B) {
    Allocator frame = hub_ui_frame_alloc();
    UIElementDecl row = {};
    row.width = hub_ui_grow();
    row.child_gap = 14;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);

    const char *label = format_string(frame, "Publish for %", hub_publish_target_label(t)).value;
    const HubButtonSpec publish = {.height = 44,
                                   .padding_x = 24,
                                   .gap = 9,
                                   .corner_radius = 10,
                                   .font_size = 13,
                                   .weight = 700,
                                   .icon = HUB_GLYPH_PUBLISH,
                                   .icon_size = 14,
                                   .disabled = !B->can_publish};
    if (hub_ui_role_button(s, ui_id("PubPublish"), label, hub_ui_action_role(B->can_publish, 0), &publish))
        hub_ui_publish_start(s, p);

    if (B->message) {
        UIElementDecl msg_row = {};
        msg_row.width = hub_ui_grow();
        msg_row.child_gap = 10;
        msg_row.align_y = FLOW_ALIGN_Y_CENTER;
        hub_ui_open(&msg_row);
        UIElementDecl box = {};
        hub_ui_open(&box);
        // A nonzero code is something to be set up and is shown as an error; a message without a
        // code only asks the user to wait or stop something, and is muted.
        UIColor color = B->code != 0 ? HUB_COLOR_ERROR_BLOCK_TEXT : HUB_COLOR_TEXT_MUTED;
        HubTextStyle st = hub_ui_style(12, 400, color, 0, 0, 0, 1.4f);
        hub_ui_text(s, B->message, &st);
        hub_ui_close();
        // Passing obstacles have no fix, and neither has a missing module whose engine is not in
        // the installed list.
        if (B->fix) {
            const HubButtonSpec fix = {.padding_x = 13, .weight = 700};
            if (hub_ui_role_button(s, ui_id("PubFix"), B->fix, HUB_BUTTON_FIX, &fix)) hub__fix_clicked(s, p, B);
        }
        hub_ui_close();
    }
    hub_ui_close();
}

static void hub__threading(HubState *s, u32 p, bool busy) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[p];
    UIElementDecl col = {};
    col.id = ui_id("PubThreading");
    col.width = hub_ui_grow();
    col.child_gap = 10;
    col.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&col);

    UIElementDecl head = {};
    head.child_gap = 8;
    head.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&head);
    hub_ui_section_label(s, "THREADING");
    if (hub_ui_help_tip(s, ui_id("PubThreadHelp"), 18, 10, (u32)s->publish_form.threading_help_open,
                        HUB_COLOR_WINDOW_BASE))
        s->publish_form.threading_help_open = !s->publish_form.threading_help_open;
    hub_ui_close();

    static const char *const k_threads[] = {"Single-threaded", "Multi-threaded"};
    i32 chip = hub_ui_choice_chips(s, "PubThread", k_threads, 2, e->multi_thread ? 1 : 0, busy);
    // The chips return a negative number when none was clicked. Choosing the chip that is already
    // selected changes nothing, so it neither drops the last result nor writes the registry.
    if (chip >= 0 && (u32)(chip == 1) != (e->multi_thread ? 1u : 0u)) {
        e->multi_thread = chip == 1;
        // The old result belongs to the old setting. State 0 is neither published (1) nor failed
        // (2), so the page goes back to the Publish button.
        if (e->publish_result) e->publish_result->state = 0;
        hub_projects_registry_save(b);
    }
    if (s->publish_form.threading_help_open) {
        HubLinkRun runs[2] = {};
        runs[0].text = "Multi-threading is not officially supported on iPhone and iPad browsers due to "
                       "WebKit\xE2\x80\x99s SharedArrayBuffer limitation. ";
        runs[1].text = "Learn more \xE2\x86\x97";
        runs[1].link = 1;
        runs[1].address = k_threads_help_url;
        hub_ui_thread_help(s, runs, 2, 480, 11.5f, HUB_COLOR_WINDOW_BASE);
    }
    hub_ui_close();
}

// Draws the platform chips in every state of the page, but the Publish button only if interactive
// is set; the page clears it while a progress, success or failure panel stands below.
void hub_ui_publish_main(HubState *s, u32 p, HubPublishTarget t, const HubPublishBlocker *B, u32 interactive) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[p];
    HubPublishTarget targets[5];
    u32 count = hub_publish_targets(targets, 5);
    const char *labels[5];
    // Stays on the first chip if the project's target is not among those offered.
    u32 selected = 0;
    for (u32 i = 0; i < count; i++) {
        labels[i] = hub_publish_target_label(targets[i]);
        if (targets[i] == t) selected = i;
    }
    // Only this project's own publish locks the choices; during another project's publish they can
    // still be changed.
    bool busy = b->publish.job.running && b->publish.job.project_index == (i32)p;

    UIElementDecl top = {};
    top.id = ui_id("PubTopRow");
    top.width = hub_ui_grow();
    top.child_gap = 16;
    top.align_y = FLOW_ALIGN_Y_BOTTOM;
    hub_ui_open(&top);

    UIElementDecl platform = {};
    platform.child_gap = 10;
    platform.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&platform);
    hub_ui_section_label(s, "PLATFORM");
    i32 chip = hub_ui_choice_chips(s, "PubPlatform", labels, count, selected, busy);
    // The chip's number indexes targets, so labels and targets must be filled in the same order.
    // As with threading, a real change drops the last result and is saved at once.
    if (chip >= 0 && targets[chip] != t) {
        e->publish_target = targets[chip];
        if (e->publish_result) e->publish_result->state = 0;
        hub_projects_registry_save(b);
    }
    hub_ui_close();

    if (interactive) hub__publish_row(s, p, t, B);
    hub_ui_close();

    // Threading is a choice for the Web target alone; the stored setting is left as it is while
    // another target is shown.
    if (t == HUB_PUBLISH_WEB) hub__threading(s, p, busy);
}

// ---- the page ----

static void hub__back_link(HubState *s) {
    FlowElementId id = ui_id("PubBack");
    // The colour is needed before the element is opened, so hover is asked for by id here, and the
    // click further down asks about the open element.
    bool hovered = flow_pointer_over(id);
    UIElementDecl d = {};
    d.id = id;
    d.child_gap = 6;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&d);
    UIColor color = hovered ? HUB_COLOR_WHITE : HUB_COLOR_TEXT_MUTED;
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_BACK, 13, color, 0);
    HubTextStyle st = hub_ui_style(11.5f, 600, color);
    hub_ui_text(s, "Projects", &st);
    if (hub_ui_clicked(s, flow_open_element_hovered())) hub_ui_navigate(s, HUB_SCREEN_PROJECTS);
    hub_ui_close();
}

static void hub__title_row(HubState *s, const HubProjectEntry *e) {
    UIElementDecl row = {};
    row.width = hub_ui_grow();
    row.child_gap = 14;
    row.align_y = FLOW_ALIGN_Y_BOTTOM;
    hub_ui_open(&row);
    HubTextStyle title = hub_ui_style(34, 500, HUB_COLOR_TEXT_HEADING, 0, 0, 0, 1.0f);
    title.display = 1;
    title.letter_spacing = -0.02f;
    hub_ui_text(s, "Publish", &title);
    UIElementDecl name_box = {};
    name_box.width = hub_ui_grow();
    hub_ui_pad(&name_box, 0, 0, 0, 3);
    hub_ui_open(&name_box);
    HubTextStyle name = hub_ui_style(16, 600, HUB_COLOR_TEXT_MUTED, 3);
    hub_ui_text(s, e->name, &name);
    hub_ui_close();
    hub_ui_close();
}

// Puts the IOS SIGNING group 16 below the pane's top edge once both are laid
// out; until then the request waits for a later frame.
static void hub__scroll_to_ios_signing(HubState *s) {
    if (!s->publish_form.scroll_to_ios_signing) return;
    FlowElementBox group = flow_element_box(ui_id("PubGroupIos"));
    FlowElementBox pane = flow_element_box(ui_id("Pane"));
    // Returning early keeps the request, as only the end of the routine clears it.
    if (!group.found || !pane.found) return;
    FlowScrollInfo info = flow_scroll_container(ui_id("Pane"));
    f32 now = info.found && info.scrollPosition ? info.scrollPosition->y : 0;
    // Scroll positions are zero at the top and negative further down. With the pane at 60, the
    // group at 700 and a position of -200, the new one is -200 - (700 - 60 - 16) = -824. A result
    // above zero would lie before the top and becomes 0.
    f32 y = now - (group.y - pane.y - 16);
    ui_set_scroll_position(ui_id("Pane"), 0, y < 0 ? y : 0);
    s->publish_form.scroll_to_ios_signing = 0;
}

void hub_ui_publish_page(HubState *s) {
    HubBackend *b = &s->backend;
    i32 pi = b->publish.project_index;
    // Checked every frame, because the project can be removed or lose its file while its page is
    // open. The negative test comes before the cast, which would turn -1 into a huge index.
    if (pi < 0 || (u32)pi >= b->project_count || b->projects[pi].no_project_file) {
        hub_ui_navigate(s, HUB_SCREEN_PROJECTS);
        return;
    }
    u32 p = (u32)pi;
    HubProjectEntry *e = &b->projects[p];
    // Loads the form again when the stored signing settings have a newer generation, and does so
    // before the form is drawn so that it does not show old values.
    if (s->publish_form.loaded_generation != (i32)b->publish.signing.settings_generation) hub_ui_publish_form_load(s);
    HubPublishTarget t = hub_publish_project_target(b, p);
    bool publishing = b->publish.job.running && b->publish.job.project_index == pi;
    const HubPublishResult *r = e->publish_result;
    // A result from an earlier publish is left out while a new one runs, so at most one of the
    // three states holds.
    bool published = !publishing && r && r->state == 1;
    bool failed = !publishing && r && r->state == 2;
    // Worked out once and handed to all parts, so the button, its message and the result panels
    // agree within the frame.
    HubPublishBlocker B = hub_ui_publish_blocker(s, p, t);

    UIElementDecl page = {};
    page.id = ui_id("PubPage");
    page.width = hub_ui_grow(832);
    page.child_gap = 18;
    page.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&page);
    hub__back_link(s);
    hub__title_row(s, e);

    UIElementDecl main = {};
    main.id = ui_id("PubMain");
    main.width = hub_ui_grow();
    hub_ui_pad(&main, 0, 0, 0, 8);
    main.child_gap = 18;
    main.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&main);
    if (publishing || published || failed) {
        hub_ui_publish_main(s, p, t, &B, 0);
        if (publishing) hub_ui_publish_progress(s);
        else if (published) hub_ui_publish_success(s, p, r, (u32)B.can_publish);
        else hub_ui_publish_failed(s, p, r, (u32)B.can_publish);
    } else {
        hub_ui_publish_main(s, p, t, &B, 1);
    }
    hub_ui_close();

    UIElementDecl settings = {};
    settings.id = ui_id("PubSettings");
    settings.width = hub_ui_grow();
    settings.child_gap = 16;
    settings.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&settings);
    // The settings stay on the page in all states; the last argument tells them that a publish of
    // this project is under way.
    hub_ui_publish_settings(s, p, t, publishing);
    hub_ui_close();

    hub_ui_close();
    // Adds no elements and finds its boxes by id, so it can run after the page is closed. Fresh
    // positions only take effect with a later layout.
    hub__scroll_to_ios_signing(s);
}
