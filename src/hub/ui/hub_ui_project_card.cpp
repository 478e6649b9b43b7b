// One project card of the Projects page: preview, name, tags, the run-target
// chip, the build or publish line, the main action (Run, Stop, Restore or
// Build failed), three quick actions and the More menu.
//
// "Running" on a card is the build tool's process (`running`); the build
// panel's flag is the project's `run_active` word (see the build panel).
#include "hub/ui/hub_ui_internal.h"

// All cards share the single kind and project pair in card_menu, so at most one card menu is open
// at a time. Kind is what says that a menu is open at all, because project 0 is also a valid
// index; the tests for an open menu therefore look at both fields together.
void hub_ui_card_menu_close(HubState *s) {
    s->card_menu.kind = 0;
    s->card_menu.project = 0;
}

// Opens the Publish page for the project with its help tip reset.
static void hub__open_publish(HubState *s, u32 i) {
    // Both callers come through here: the More menu and a click on the build line. On the second
    // path the open menu may belong to another card, and it is closed just the same.
    hub_ui_card_menu_close(s);
    hub_publish_signing_query(&s->backend, i);
    // The form state is one set for the page, not one per project. Without the reset, a help text
    // opened for one project, or the highlight on its signing group, would still show for the
    // next.
    s->publish_form.threading_help_open = 0;
    s->publish_form.notary_help_open = 0;
    s->publish_form.ios_signing_highlight = 0;
}

// The hub has one publish job at a time, so a card has to match its own index as well as the
// running flag. The job's index is signed; a negative one matches no card.
static bool hub__publishing(HubBackend *b, u32 i) {
    return b->publish.job.running && b->publish.job.project_index == (i32)i;
}

// The removal question, with a second line while the project runs.
static void hub__queue_remove(HubState *s, u32 i) {
    HubProjectEntry *e = &s->backend.projects[i];
    Allocator scratch = allocator_arena(tctx_scratch());
    // The text is built in the thread's scratch arena, so nothing here frees it.
    StringBuilder sb;
    sb_create(&sb, 256, &scratch);
    sb_append_cstr(&sb, "This removes the project from Tolvar Studio. Files on disk are not deleted.");
    if (e->running)
        sb_append_cstr(&sb, "\nThe project is currently running; it will keep running but Tolvar Studio will stop "
                            "tracking it.");
    // Nothing is removed yet. The request carries an action code and the project's index, not a
    // pointer to its entry, and the removal waits for the answer.
    hub_confirm_request(&s->backend, hub_ui_format("Remove “%”?", e->name), sb_buffer(&sb), "Remove", 1,
                        HUB_CONFIRM_REMOVE_PROJECT, (i32)i, nullptr);
}

// Draws into whatever element is open, which is the floating holder of hub__more_button. A picked
// option clears card_menu at once, but the remaining options are still drawn so that the closing
// call at the end pairs with the open one; the menu is gone in the next frame.
void hub_ui_project_more_menu(HubState *s, u32 i) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[i];
    bool missing = e->no_project_file != 0;

    UIElementDecl menu{};
    hub_ui_menu_style(&menu, ui_idi("MoreMenu", i), 230, 0, 6, 8);
    hub_ui_open(&menu);
    // Asked right after the open call, because the question is about the element that is open now;
    // further down it could mean something else.
    if (flow_open_element_hovered()) s->card_menu.hovered = 1;

    HubMenuOptionSpec opt{};
    opt.id = ui_idi("MoreSwitch", i);
    opt.glyph = HUB_GLYPH_SWAP;
    opt.label = "Change engine version…";
    // The entry stays visible but greyed when no engine version is known, while the project runs,
    // or when its project file is missing. A running project can thus still be published or
    // removed from this menu, but not moved to another engine.
    opt.disabled = !e->engine_version[0] || e->running || missing;
    opt.padding_y = 8;
    if (hub_ui_menu_option(s, &opt)) {
        hub_ui_card_menu_close(s);
        hub_picker_open(b, HUB_PICKER_ENGINE, "Change engine version", e->name, i);
    }
    if (!missing) {
        // The spec is reused, so it is reset before each further option. Otherwise the disabled
        // flag of the engine entry would carry over to Publish and Remove.
        opt = HubMenuOptionSpec{};
        opt.id = ui_idi("MorePublish", i);
        opt.glyph = HUB_GLYPH_UPLOAD;
        opt.label = "Publish…";
        opt.padding_y = 8;
        if (hub_ui_menu_option(s, &opt)) hub__open_publish(s, i);
    }
    // Offered in every state, also for a missing project, where it is the one entry left that can
    // be used.
    opt = HubMenuOptionSpec{};
    opt.id = ui_idi("MoreRemove", i);
    opt.glyph = HUB_GLYPH_DELETE_ALT;
    opt.label = "Remove from Studio";
    opt.destructive = 1;
    opt.padding_y = 8;
    if (hub_ui_menu_option(s, &opt)) {
        hub_ui_card_menu_close(s);
        hub__queue_remove(s, i);
    }
    hub_ui_close();
}

// Whether the label and its icon fit the button's width in the last layout
// (a narrow window's cards leave the main action little room beside the
// three quick actions); true before the button was first laid out.
static bool hub__label_fits(HubState *s, FlowElementId id, const char *label, const HubButtonSpec *desc) {
    // The box comes from an earlier layout, so the answer trails a window resize by a frame.
    FlowElementBox box = flow_element_box(id);
    if (!box.found || box.width <= 0) return true;
    // The kit's width of a padded button, less its padding: icon and label.
    f32 content = hub_ui_button_label_width(s, label, desc) - 31;
    // With a kit width of 111 the content is 111 - 31 = 80, and the button must be at least 80 + 7
    // + 12 = 99 wide for the full label.
    const f32 gap = 7, breathing = 12;
    return content + gap + breathing <= box.width;
}

// Works out one mode from the project's state, takes label, icon and role from a table, and acts
// on a click according to the same mode. The button keeps the id "Run" in all modes, so Stop or
// Restore appears in the very place where Run was and the measured width stays valid.
void hub_ui_card_main_action(HubState *s, u32 i) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[i];
    bool publishing = hub__publishing(b, i);

    // The values index the looks table below, so both must keep the same order: RESTORE is 3 and
    // looks[3] is the Restore button. A new mode needs an entry at the matching place.
    enum { RUN_DISABLED, STOP, FAILED, RESTORE, RUN, STARTING } mode;
    // The first match wins, so the order is the priority. An unusable project file comes before
    // all else, a process or publish under way before a start, and a failed build before a broken
    // engine link: a project with both of the last two shows Build failed.
    if (e->no_project_file || e->project_file_unreadable) mode = RUN_DISABLED;
    else if (e->running || publishing) mode = STOP;
    else if (e->run_check || e->run_start) mode = STARTING; // the engine's build tool is being looked for, then started
    else if (e->run_active && e->last_record.kind == HUB_STAGE_FAILED) mode = FAILED;
    else if (e->engine_missing) mode = RESTORE;
    else mode = RUN;

    struct ModeLook {
        const char *label;
        const char *icon;
        f32 icon_size;
        HubButtonRole role;
    };
    static const ModeLook looks[] = {
        {"Run", HUB_GLYPH_PLAY, 11, HUB_BUTTON_INACTIVE_CARD},
        {"Stop", HUB_GLYPH_STOP, 10, HUB_BUTTON_DESTRUCTIVE_TINT},
        {"Build failed", HUB_GLYPH_ERROR, 11, HUB_BUTTON_DESTRUCTIVE_TINT},
        {"Restore", HUB_GLYPH_RESTORE, 12, HUB_BUTTON_FIX},
        {"Run", HUB_GLYPH_PLAY, 11, HUB_BUTTON_PRIMARY_FLAT},
        {"Starting…", HUB_GLYPH_PLAY, 11, HUB_BUTTON_PRIMARY_FLAT},
    };
    const ModeLook *look = &looks[mode];
    HubButtonSpec desc = {.base = HUB_COLOR_PROJECT_CARD_BASE,
                                .height = 32,
                                .width = -1,
                                .corner_radius = 8,
                                .weight = 700,
                                .icon = look->icon,
                                .icon_size = look->icon_size,
                                .disabled = mode == RUN_DISABLED || mode == STARTING ||
                                            (mode == RESTORE && hub_projects_engine_command_busy(b))};
    const char *label = look->label;
    // Only this label has a shorter form. The test uses the id of the button drawn just below, so
    // it measures the same button as it stood in the last layout.
    if (mode == FAILED && !hub__label_fits(s, ui_idi("Run", i), label, &desc)) label = "Failed";
    // The button is drawn by this call, and everything after it runs only in the frame of a click.
    if (!hub_ui_role_button(s, ui_idi("Run", i), label, look->role, &desc)) return;
    switch (mode) {
    case RUN_DISABLED:
    case STARTING: break;
    case STOP:
        // Stop serves two jobs. When the project is being published the click cancels the publish,
        // even if a run of it is also recorded as going on; only otherwise does it stop the
        // process.
        if (publishing) hub_publish_cancel(b);
        else hub_projects_stop(b, i);
        break;
    case FAILED: e->run_active = 1; break;
    case RESTORE:
        // The backend leaves its reason in run_message, which is shown as the error when the
        // restore could not be started.
        if (!hub_projects_restore(b, i)) hub_status_error(b, b->run_message);
        break;
    case RUN: hub_projects_launch(b, i); break;
    }
}

// The three buttons differ only in name, glyph and what a click does, so one loop draws them and
// the position in the table picks the action. Reordering the rows means changing the tests on k as
// well.
void hub_ui_card_quick_actions(HubState *s, u32 i) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[i];
    bool missing = e->no_project_file != 0;
    struct {
        const char *name;
        const char *glyph;
    } rows[3] = {{"Reveal", HUB_GLYPH_FOLDER}, {"Code", HUB_GLYPH_CODE}, {"AI", HUB_GLYPH_AI}};
    for (u32 k = 0; k < 3; k++) {
        HubIconButtonSpec spec{};
        spec.id = ui_idi(rows[k].name, i);
        spec.glyph = rows[k].glyph;
        spec.glyph_size = 13;
        spec.side = 32;
        spec.corner_radius = 8;
        spec.base = HUB_COLOR_PROJECT_CARD_BASE;
        spec.fill = HUB_COLOR_SECONDARY_FILL;
        spec.fill_hover = HUB_COLOR_SECONDARY_FILL_HOVER;
        spec.glyph_color = hub_ui_color(HUB_COLOR_WHITE, 0.5f);
        spec.glyph_color_hover = HUB_COLOR_TEXT_HEADING;
        // Each of the three needs the project's folder, so a missing project greys them all. Both
        // glyph colours are set alike so that hovering does not make a dead button light up.
        if (missing) {
            spec.disabled = 1;
            spec.glyph_color = spec.glyph_color_hover = hub_ui_color(HUB_COLOR_WHITE, 56.0f / 255);
        }
        // A slow folder handler is seen to be at work from the press on.
        spec.busy = k == 0 && hub_open_folder_starting(b, e->folder);
        // The button is drawn before busy is tested, so it stays in view while the folder opens; a
        // click during that time is dropped and does not ask for the folder twice.
        if (!hub_ui_icon_button(s, &spec) || spec.busy) continue;
        if (k == 0) {
            hub_projects_reveal(b, i);
        } else if (k == 1) {
            hub_picker_open(b, HUB_PICKER_EDITORS, "Open in code editor", e->name, i);
        } else {
            hub_picker_open(b, HUB_PICKER_AGENTS, "Open AI tool", e->name, i);
        }
    }
}

// The line under the tags while a build runs with its panel hidden, or
// while the project is being published; a click brings the panel or the
// Publish page back.
static void hub__build_line(HubState *s, u32 i) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[i];
    bool publishing = hub__publishing(b, i);
    // Shown for a publish, or for a build that is still before its running stage and whose panel
    // is hidden. Once the game has launched the line goes away and the "running" tag of
    // hub__tag_row takes over.
    if (!publishing && !(e->running && e->last_record.kind != HUB_STAGE_RUNNING && !e->run_active)) return;

    const char *message;
    if (publishing) {
        const ProgressRecord *r = &b->publish.job.last_record;
        message = hub_ui_format("Publishing for % · %", hub_publish_target_label(b->publish.job.target),
                                r->kind == 10 ? "Packaging" : hub_ui_build_stage_text(r));
    } else {
        message = hub_ui_build_stage_text(&e->last_record);
    }

    UIElementDecl line{};
    line.id = ui_idi("BuildLine", i);
    line.width = hub_ui_grow();
    line.align_y = FLOW_ALIGN_Y_CENTER;
    line.child_gap = 7;
    hub_ui_open(&line);
    // The whole line takes the click, not just the word "Show". For a build, setting run_active
    // makes the test at the top fail in the next frame, so the line disappears as the panel
    // returns.
    if (hub_ui_clicked(s, flow_open_element_hovered())) {
        if (publishing) hub__open_publish(s, i);
        else e->run_active = 1;
    }
    hub_ui_spinner(s, HUB_GLYPH_SPINNER_ALT, 11, HUB_COLOR_ORANGE_TEXT, HUB_SPIN_STATUS);
    // The message sits in a growing box and is cut at its end, so a long stage text gives way and
    // "Show" keeps its room on the right.
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubTextStyle st = hub_ui_style(10.5f, 400, HUB_COLOR_ORANGE_TEXT, FLOW_TEXT_TRUNCATE_END);
    hub_ui_text(s, message, &st);
    hub_ui_close();
    hub_ui_open_plain(hub_ui_fit(0), hub_ui_fit(0), FLOW_TOP_TO_BOTTOM, 0);
    HubTextStyle show =
        hub_ui_style(10.5f, 400, hub_ui_mix(HUB_COLOR_PROJECT_CARD_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM), FLOW_TEXT_WRAP_NONE);
    hub_ui_text(s, "Show", &show);
    // The underline is an element of height 1 that grows to its parent's width. The parent fits
    // its content, so the line is as wide as the word above it.
    UIElementDecl underline{};
    underline.width = hub_ui_grow();
    underline.height = hub_ui_fixed(1);
    underline.background = hub_ui_mix(HUB_COLOR_PROJECT_CARD_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM);
    hub_ui_open(&underline);
    hub_ui_close();
    hub_ui_close();
    hub_ui_close();
}

// The More button hangs off the card's top-right corner with its menu.
static void hub__more_button(HubState *s, u32 i, bool more_open) {
    UIElementDecl holder{};
    // Floating takes the holder out of the card's column, so the button lies over the preview
    // without pushing the other parts down.
    holder.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    holder.floating.element_attach = 6;
    holder.floating.parent_attach = 6;
    holder.floating.offset_x = -8;
    holder.floating.offset_y = 8;
    // An open menu reaches beyond its button and has to lie above the cards' other floating parts,
    // hence the higher layer. The value was read before this frame's click, so the layer follows
    // one frame after the menu.
    holder.floating.z_index = more_open ? 20 : 2;
    hub_ui_open(&holder);
    HubIconButtonSpec spec{};
    spec.id = ui_idi("More", i);
    spec.glyph = HUB_GLYPH_MORE;
    spec.glyph_size = 13;
    spec.side = 26;
    spec.corner_radius = 7;
    spec.base = HUB_COLOR_PANEL;
    spec.fill = spec.fill_hover = hub_ui_color(HUB_COLOR_WINDOW_BASE, 0.85f);
    spec.border = HUB_COLOR_HAIRLINE;
    spec.glyph_color = HUB_COLOR_LABEL_OUTLINE;
    spec.glyph_color_hover = HUB_COLOR_WHITE;
    if (hub_ui_icon_button(s, &spec)) {
        if (more_open) hub_ui_card_menu_close(s);
        else {
            s->card_menu.kind = HUB_CARD_MENU_MORE;
            s->card_menu.project = i;
        }
        s->card_menu.toggled = 1;
    }
    // Tests card_menu afresh rather than more_open, because the click above may just have changed
    // it: the menu then appears or goes in the same frame.
    if (s->card_menu.kind == HUB_CARD_MENU_MORE && s->card_menu.project == i) hub_ui_project_more_menu(s, i);
    hub_ui_close();
}

static void hub__thumbnail(HubState *s, HubProjectEntry *e, u32 i, f32 w, bool missing) {
    // The border takes 1 on each side. A card 300 wide gives an inner width of 298 and a preview
    // height of 298 * 0.625 = 186.25. hub_ui_projects_page asks for pictures with the same sums,
    // so change both together.
    f32 inner = w - 2 > 0 ? w - 2 : 0;
    UIElementDecl thumb{};
    thumb.id = ui_idi("Thumb", i);
    thumb.width = hub_ui_grow();
    thumb.height = hub_ui_fixed(inner * 0.625f);
    hub_ui_preview_box(&thumb, HUB_COLOR_PANEL, 11, 8);
    if (missing) {
        thumb.has_opacity = 1;
        thumb.opacity = 0.5f;
    }
    hub_ui_open(&thumb);
    // A generation of 0 means there is no picture to draw. A missing project shows the folder
    // notice even if a preview is still loaded.
    if (handle_generation(e->preview.id) != 0 && !missing) {
        hub_ui_image_fit_rounded(e->preview, inner, inner * 0.625f, thumb.corner_radius);
    } else if (missing) {
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_FOLDER_MISSING, 22, HUB_COLOR_TEXT_SUBTITLE, 0);
        HubTextStyle st = hub_ui_style(11, 400, HUB_COLOR_TEXT_FINISHED);
        hub_ui_text(s, "Folder not found", &st);
    } else {
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_NO_PREVIEW, 20, HUB_COLOR_TEXT_PENDING, 0);
    }
    hub_ui_close();
}

struct HubCardTag {
    const char *text;
    HubTagKind kind;
};

// The two gaps are used for the layout and again when the chip's width is worked out, so they must
// stay shared constants.
static const f32 HUB_TAG_GAP = 5, HUB_TAG_ROW_GAP = 8, HUB_CHIP_MAX = 156;
// The chip keeps room for its chevron and an ellipsis at least.
static const f32 HUB_CHIP_LEAST = 40;

static void hub__tag_row(HubState *s, u32 i, f32 card_width, bool missing) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[i];
    const char **targets = (const char **)arena_alloc(tctx_scratch(), 4 * sizeof(const char *), 16, 1);
    u32 n = hub_projects_run_targets(b, i, targets, 4);
    // The current target is chosen from the offered list, and both go on to the chip's menu, so
    // label and menu agree within the frame.
    const char *current = hub_projects_run_target(b, i, targets, n);

    // Six places are enough: the version tag and the "unreadable" tag exclude each other, so at
    // most five of the tags below can come together.
    HubCardTag shown[6];
    u32 count = 0;
    // A file the hub could not read names no engine: "source" would say the
    // project carries the engine's sources.
    if (!e->project_file_unreadable)
        shown[count++] = {e->engine_version[0] ? hub_ui_format("v%", e->engine_version) : "source", HUB_TAG_PLAIN};
    if (hub_projects_has_app_dir(e)) shown[count++] = {"swift", HUB_TAG_VARIANT};
    if (missing) shown[count++] = {"missing", HUB_TAG_PROBLEM};
    if (e->project_file_unreadable) shown[count++] = {"unreadable", HUB_TAG_PROBLEM};
    if (e->engine_missing) shown[count++] = {"engine link broken", HUB_TAG_NOTICE};
    // A project also counts as running while it builds; only the running stage means the game
    // itself is up.
    bool running = e->running && e->last_record.kind == HUB_STAGE_RUNNING;
    if (running) shown[count++] = {"running", HUB_TAG_LIVE};

    // The running tag comes when the game has launched, right after a click
    // on Run, whose place Stop takes. On a narrow card it would break onto a
    // line of its own and carry Stop away from the pointer: the chip beside
    // the tags gives up width for it instead (its label is cut).
    f32 chip_max = HUB_CHIP_MAX;
    if (running) {
        f32 tags_width = 0;
        // Adds the gap before every tag but the first: three tags need two gaps.
        for (u32 k = 0; k < count; k++) tags_width += hub_ui_tag_width(s, shown[k].text, 0) + (k ? HUB_TAG_GAP : 0);
        const f32 card_border = 2, body_padding = 28, slack = 1;
        // On a card 300 wide with tags of 150 in all, the room is 300 - 2 - 28 - 8 - 150 - 1 =
        // 111, and so is the chip's limit. Tags of 90 leave 171, which is cut to 156; tags of 240
        // leave 21, which is raised to 40.
        f32 room = card_width - card_border - body_padding - HUB_TAG_ROW_GAP - tags_width - slack;
        chip_max = fminf(HUB_CHIP_MAX, fmaxf(HUB_CHIP_LEAST, floorf(room)));
    }

    UIElementDecl row{};
    row.width = hub_ui_grow();
    row.height = hub_ui_fit(0, 24);
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = (u16)HUB_TAG_ROW_GAP;
    if (missing) {
        row.has_opacity = 1;
        row.opacity = 0.5f;
    }
    hub_ui_open(&row);

    UIElementDecl tags{};
    tags.width = hub_ui_grow();
    tags.child_gap = (u16)HUB_TAG_GAP;
    tags.direction = FLOW_WRAP_ROW;
    hub_ui_open(&tags);
    for (u32 k = 0; k < count; k++) hub_ui_tag(s, shown[k].text, shown[k].kind, HUB_COLOR_PROJECT_CARD_BASE, 0);
    hub_ui_close();

    // Without a project file there is nothing to run, so neither the chip nor its menu is drawn,
    // even if card_menu still names this card.
    if (!missing) {
        const char *label = hub_ui_target_label(current);
        if (e->release) label = hub_ui_format("% · Release", label);
        const HubButtonSpec chip = {.base = HUB_COLOR_PROJECT_CARD_BASE,
                                    .height = 24,
                                    .max_width = chip_max,
                                    .padding_x = 7,
                                    .gap = 6,
                                    .corner_radius = 6,
                                    .font_size = 10.5f,
                                    .trailing_glyph = HUB_GLYPH_CHEVRON_DOWN,
                                    .trailing_size = 10};
        // Read before the button, so that a click on the chip of an open menu closes it instead of
        // opening it again.
        bool open_here = s->card_menu.kind == HUB_CARD_MENU_TARGET && s->card_menu.project == i;
        if (hub_ui_role_button(s, ui_idi("Target", i), label, HUB_BUTTON_QUIET_CHIP, &chip)) {
            if (open_here) hub_ui_card_menu_close(s);
            else {
                s->card_menu.kind = HUB_CARD_MENU_TARGET;
                s->card_menu.project = i;
            }
            s->card_menu.toggled = 1;
        }
        if (s->card_menu.kind == HUB_CARD_MENU_TARGET && s->card_menu.project == i)
            hub_ui_target_menu(s, i, targets, n, current);
    }
    hub_ui_close();
}

// Why Run is greyed on a project whose file the hub cannot use; the log
// is not where a user looks.
static void hub__unreadable_line(HubState *s, u32 i) {
    const HubProjectEntry *e = &s->backend.projects[i];
    UIElementDecl line{};
    line.id = ui_idi("Unreadable", i);
    line.width = hub_ui_grow();
    hub_ui_open(&line);
    HubTextStyle st = hub_ui_style(11, 400, HUB_COLOR_TEXT_FINISHED);
    // The problem text may be empty, and the sentence then ends with a general reason.
    const char *why = e->project_file_problem[0] ? e->project_file_problem : "it could not be read";
    hub_ui_text(s, hub_ui_format("jxproject.jxt is not readable: %", why), &st);
    hub_ui_close();
}

// Draws the card from top to bottom into the open row, at exactly the width given. The index is
// the project's place in the registry; it is part of the element ids and is what card_menu stores,
// so menu and hover state stay with the project when a search moves its card.
void hub_ui_project_card(HubState *s, u32 i, f32 w) {
    HubBackend *b = &s->backend;
    HubProjectEntry *e = &b->projects[i];
    // Written as a negated test so that a width that is not a number also becomes 0.
    if (!(w > 0)) w = 0;
    FlowElementId id = ui_idi("Card", i);
    f32 t = hub_ui_hover(s, id, 1);
    bool more_open = s->card_menu.kind == HUB_CARD_MENU_MORE && s->card_menu.project == i;
    bool missing = e->no_project_file != 0;

    UIElementDecl card{};
    card.id = id;
    card.width = hub_ui_fixed(w);
    card.height = hub_ui_fit(0);
    card.direction = FLOW_TOP_TO_BOTTOM;
    card.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_SURFACE, 0.85f), HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&card, 12);
    hub_ui_hairline(&card, hub_ui_highlight_hairline(t, 0.45f), HUB_COLOR_WINDOW_BASE);
    hub_ui_open(&card);

    hub__thumbnail(s, e, i, w, missing);
    // Drawn outside the parts that are dimmed for a missing project, so the way to Remove keeps
    // its full strength.
    hub__more_button(s, i, more_open);

    UIElementDecl body{};
    body.id = ui_idi("CardBody", i);
    body.width = hub_ui_grow();
    body.height = hub_ui_fit(0);
    // The 14 on the left and right are the 28 that hub__tag_row subtracts as body_padding; a
    // change here has to be made there too.
    hub_ui_pad(&body, 14, 14, 12, 14);
    body.direction = FLOW_TOP_TO_BOTTOM;
    body.child_gap = 9;
    hub_ui_open(&body);

    UIElementDecl name_row{};
    name_row.width = hub_ui_grow();
    if (missing) {
        name_row.has_opacity = 1;
        name_row.opacity = 0.5f;
    }
    hub_ui_open(&name_row);
    HubTextStyle name = hub_ui_style(14, 600, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_TRUNCATE_END);
    hub_ui_text(s, e->name, &name);
    hub_ui_close();

    hub__tag_row(s, i, w, missing);
    if (!missing && e->project_file_unreadable) hub__unreadable_line(s, i);
    hub__build_line(s, i);

    UIElementDecl actions{};
    actions.width = hub_ui_grow();
    actions.child_gap = 6;
    actions.margin[2] = 2;
    if (missing) {
        actions.has_opacity = 1;
        actions.opacity = 0.5f;
    }
    hub_ui_open(&actions);
    hub_ui_card_main_action(s, i);
    hub_ui_card_quick_actions(s, i);
    hub_ui_close();

    hub_ui_close();
    hub_ui_close();
}
