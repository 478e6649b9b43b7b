// The Projects page and its cards by input: the empty state, the grid and its
// rows, search with its no-results state, a project whose folder is gone, the
// run-target menu writing the registry, removal through the confirmation and
// the engine switch through the picker.
#include "hub/projects_ui/projects_ui_test_util.h"
#include "os/os_fonts.h"

using namespace projects_ui;

// The last glyph of a menu row's label, by its ink against the rest of the
// label: "Publish…" has no descender, so an ellipsis sits on the label's
// baseline and reaches no higher than the lower half of its letters.
static void expect_label_ends_in_dots(HubDriver *d, const DrvBox &row) {
    std::vector<int> top, bottom; // per column, -1 without ink
    for (int x = (int)row.x; x < (int)(row.x + row.width); x++) {
        int t = -1, b = -1;
        for (int y = (int)row.y; y < (int)(row.y + row.height); y++)
            if (drv_pixel(d, (f32)x, (f32)y).r > 128) {
                if (t < 0) t = y;
                b = y;
            }
        top.push_back(t);
        bottom.push_back(b);
    }
    int right = (int)top.size() - 1;
    while (right >= 0 && top[right] < 0) right--;
    ASSERT_GT(right, 12) << "the row has no label";
    int dots_top = 1 << 30, dots_bottom = -1, rest_top = 1 << 30, rest_bottom = -1;
    for (int x = right - 12; x <= right; x++) {
        if (top[x] < 0) continue;
        bool dots = x > right - 6;
        (dots ? dots_top : rest_top) = std::min(dots ? dots_top : rest_top, top[x]);
        (dots ? dots_bottom : rest_bottom) = std::max(dots ? dots_bottom : rest_bottom, bottom[x]);
    }
    ASSERT_GE(rest_bottom, 0);
    EXPECT_LE(dots_bottom, rest_bottom + 1) << "the last glyph reaches below the baseline";
    EXPECT_GT(dots_top, (rest_top + rest_bottom) / 2) << "the last glyph reaches into the upper half";
}

DRV_TEST(ProjectsPage, EmptyStateThenAGridOfThreeAcross) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(drv_has(d, "ProjectsEmpty"));
    EXPECT_TRUE(drv_has(d, "EmptyCreate"));
    EXPECT_FALSE(drv_has(d, "ProjectGrid"));
    picture(d, "empty");

    add_projects(d, {"p1", "p2", "p3", "p4", "p5", "p6", "p7"});
    drv_frame(d, 2);
    ASSERT_TRUE(drv_has(d, "ProjectGrid"));
    EXPECT_FALSE(drv_has(d, "ProjectsEmpty"));
    for (u32 r = 0; r < 3; r++) EXPECT_TRUE(drv_has(d, "ProjectRow", r)) << r;
    EXPECT_FALSE(drv_has(d, "ProjectRow", 3));
    // Every card is (window width - 176) / 3 wide, the lone card of the last row too.
    for (u32 i = 0; i < 7; i++) {
        DrvBox card;
        ASSERT_TRUE(drv_box(d, "Card", i, &card)) << i;
        EXPECT_NEAR(card.width, (1180 - 176) / 3.0f, 0.5f) << i;
    }
    DrvBox row2, last;
    ASSERT_TRUE(drv_box(d, "ProjectRow", 2, &row2));
    ASSERT_TRUE(drv_box(d, "Card", 6, &last));
    EXPECT_NEAR(last.y, row2.y, 0.5f);
    picture(d, "grid");

    // "New Project" in the header goes to the form.
    ASSERT_TRUE(drv_click(d, "NewProject"));
    drv_frame(d);
    EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_NEW_PROJECT);
}

DRV_TEST(ProjectsPage, SearchFiltersCardsAndShowsNoResults) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha", "beta", "my-game"});
    ASSERT_TRUE(drv_click(d, "SearchField"));
    // ASCII letters fold: GAME finds my-game.
    drv_type(d, "GAME");
    drv_frame(d, 2);
    EXPECT_STREQ(drv_backend(d)->search, "GAME");
    EXPECT_TRUE(drv_has(d, "Card", project_index(d, "my-game")));
    EXPECT_FALSE(drv_has(d, "Card", project_index(d, "alpha")));
    EXPECT_FALSE(drv_has(d, "Card", project_index(d, "beta")));
    picture(d, "search");

    drv_type(d, "zzz");
    drv_frame(d, 2);
    EXPECT_TRUE(drv_has(d, "ProjectsNoResults"));
    EXPECT_FALSE(drv_has(d, "ProjectGrid"));
    picture(d, "no_results");

    // Clearing the search brings the grid back.
    for (int i = 0; i < 7; i++) {
        drv_key(d, KEY_BACKSPACE);
        drv_frame(d);
    }
    drv_frame(d, 2);
    EXPECT_STREQ(drv_backend(d)->search, "");
    EXPECT_TRUE(drv_has(d, "ProjectGrid"));
    for (const char *n : {"alpha", "beta", "my-game"}) EXPECT_TRUE(drv_has(d, "Card", project_index(d, n))) << n;
}

// Keys come through the window's event queue as X brings them: a burst of one
// key is eight presses apart, or a press, seven auto-repeats and a release
// (as a held key gives, and as SDL reads a quick burst). Every press acts,
// whether the frames run 1 ms or 400 ms apart.
DRV_TEST(ProjectsPage, EveryPressOfABurstActsAtAnyFrameRate) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(drv_click(d, "SearchField"));
    struct Case {
        const char *what;
        u32 key, mods;
        bool from_start; // Home first
        const char *text;
        i32 caret, anchor;
    };
    const Case cases[] = {
        {"Left", KEY_LEFT, 0, false, "hello world", 3, -1},
        {"Shift+Left", KEY_LEFT, INPUT_MOD_SHIFT, false, "hello world", 3, 11},
        {"BackSpace", KEY_BACKSPACE, 0, false, "hel", 3, -1},
        {"Delete", KEY_DELETE, 0, true, "rld", 0, -1},
    };
    UITextField *field = &drv_hub(d)->project_search;
    for (f32 dt : {0.001f, 0.4f}) {
        drv_set_dt(d, dt);
        for (const Case &c : cases) {
            for (bool repeats : {false, true}) {
                std::string what = std::string(c.what) + (repeats ? ", held" : ", pressed apart") + " at " +
                                   std::to_string((int)(dt * 1000)) + " ms";
                ui_text_field_set_text(field, "hello world", 11);
                field->caret = 11;
                field->anchor = -1;
                if (c.from_start) {
                    drv_queue_window_key(d, KEY_HOME, true);
                    drv_queue_window_key(d, KEY_HOME, false);
                }
                for (int i = 0; i < 8; i++) {
                    drv_queue_window_key(d, c.key, true, c.mods, repeats && i > 0);
                    if (!repeats || i == 7) drv_queue_window_key(d, c.key, false, c.mods);
                }
                ASSERT_TRUE(drv_run_until(d, [&] { return !drv_window_events_waiting(d); })) << what;
                drv_frame(d, 2);
                EXPECT_EQ(std::string(field->buffer, (size_t)field->length), c.text) << what;
                EXPECT_EQ(field->caret, c.caret) << what;
                i32 anchor = field->anchor == field->caret ? -1 : field->anchor;
                EXPECT_EQ(anchor, c.anchor) << what;
            }
        }
    }
}

DRV_TEST(ProjectsPage, LongSearchIsCutOnAWholeCharacter) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"});
    ASSERT_TRUE(drv_click(d, "SearchField"));
    // 62 bytes and a two-byte letter: the backend's 63-byte copy must not end
    // in half of it.
    std::string text(62, 'x');
    drv_type(d, (text + "\xC3\xA9").c_str());
    drv_frame(d, 2);
    EXPECT_EQ(std::string(drv_backend(d)->search), text);
    EXPECT_TRUE(drv_has(d, "ProjectsNoResults"));
}

DRV_TEST(ProjectsPage, MissingFolderShowsAsMissingWithRunDisabled) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    std::string folder = make_project(d, "gone");
    ASSERT_TRUE(add_project(d, folder));
    drv_frame(d);
    fs::remove_all(folder);
    hub_projects_refresh(drv_backend(d));
    drv_frame(d, 3);
    u32 i = project_index(d, "gone");
    ASSERT_NE(i, ~0u);
    EXPECT_TRUE(drv_backend(d)->projects[i].no_project_file);
    EXPECT_FALSE(drv_has(d, "Target", i)) << "no target chip on a missing project";
    picture(d, "missing");

    // Run, Reveal, Code and AI do nothing.
    ASSERT_TRUE(drv_click(d, "Run", i));
    ASSERT_TRUE(drv_click(d, "Code", i));
    drv_frame(d, 2);
    EXPECT_FALSE(drv_backend(d)->projects[i].running);
    EXPECT_EQ(drv_backend(d)->picker.mode, HUB_PICKER_CLOSED);
    EXPECT_NE(drv_hub(d)->cursor, CURSOR_HAND) << "a disabled action asks for no hand";

    // The More menu keeps only the engine switch (disabled) and the removal.
    ASSERT_TRUE(drv_click(d, "More", i));
    drv_frame(d);
    EXPECT_TRUE(drv_has(d, "MoreMenu", i));
    EXPECT_TRUE(drv_has(d, "MoreSwitch", i));
    EXPECT_FALSE(drv_has(d, "MorePublish", i));
    EXPECT_TRUE(drv_has(d, "MoreRemove", i));
    ASSERT_TRUE(drv_click(d, "MoreSwitch", i));
    EXPECT_EQ(drv_backend(d)->picker.mode, HUB_PICKER_CLOSED);
}

// The texts drawn inside an element's box, joined without their blanks (a
// line the card wraps is one text command per line).
static std::string texts_in(HubDriver *d, const DrvBox &box) {
    std::string out;
    FlowContext *flow = drv_hub(d)->ui->flow;
    for (i32 k = 0; k < flow->renderCommands.length; k++) {
        const FlowRenderCommand &c = flow->renderCommands.items[k];
        if (c.commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        const FlowBoundingBox &b = c.boundingBox;
        if (b.x < box.x - 1 || b.y < box.y - 1 || b.x + b.width > box.x + box.width + 1 ||
            b.y + b.height > box.y + box.height + 1)
            continue;
        for (i32 j = 0; j < c.renderData.text.stringContents.length; j++)
            if (c.renderData.text.stringContents.chars[j] != ' ') out += c.renderData.text.stringContents.chars[j];
    }
    return out;
}

// Add Existing of a folder whose project file the hub cannot use says so in
// its toast at once, and the card says why Run is greyed, with no engine tag
// that would mean something else. A file without a "---" line still names
// its engine: that project is added and runs like any other.
DRV_TEST(ProjectsPage, AProjectTheHubCannotReadSaysWhyOnItsCardAndInTheToast) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    // The folder picker answers with the folder named in PICK.
    std::string tmp = fs::path(drv_data_root(d)).parent_path().parent_path().string();
    hub_test::write_text(tmp + "/bin/zenity", "#!/bin/sh\nprintf '%s\\n' \"$PICK\"\n");
    fs::permissions(tmp + "/bin/zenity", fs::perms::owner_all);
    setenv("PATH", (tmp + "/bin:" + getenv("PATH")).c_str(), 1);
    struct Case {
        const char *name;
        std::string text;
        const char *why; // null: readable
    };
    const Case cases[] = {
        {"junk", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 12), "it is not a text file"},
        {"cut-short", hub_test::project_file("\"cut-short\"", "id \"orbit-7"),
         "line 5: a quoted value has no closing quote"},
        {"no-separator", "name no-separator\nengine_version 1.3.0\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = make_project(d, c.name);
        hub_test::write_text(folder + "/jxproject.jxt", c.text);
        setenv("PICK", folder.c_str(), 1);
        b->toast[0] = 0;
        u32 before = b->project_count;
        ASSERT_TRUE(drv_click(d, "AddExisting"));
        ASSERT_TRUE(wait_for(d, [&] { return b->project_count == before + 1 && b->toast[0]; }));
        drv_frame(d, 3);
        HubProjectEntry *e = &b->projects[before];
        if (!c.why) {
            EXPECT_STREQ(b->toast, "project added");
            EXPECT_FALSE(e->project_file_unreadable);
            EXPECT_FALSE(drv_has(d, "Unreadable", before));
            EXPECT_TRUE(text_command(d, "v1.3.0")) << "the card shows the version the file names";
            continue;
        }
        EXPECT_TRUE(b->toast_error);
        EXPECT_EQ(std::string(b->toast), std::string("project added, but its jxproject.jxt is not readable: ") + c.why);
        DrvBox line;
        ASSERT_TRUE(drv_box(d, "Unreadable", before, &line));
        std::string want = std::string("jxproject.jxt is not readable: ") + c.why;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(texts_in(d, line), want);
        EXPECT_FALSE(text_command(d, "source")) << "no edition tag on a file that names none";
        EXPECT_TRUE(text_command(d, "unreadable"));
        picture(d, std::string("unreadable_") + c.name);
        ASSERT_TRUE(drv_click(d, "Run", before));
        drv_frame(d, 2);
        EXPECT_FALSE(e->running) << "Run stays greyed";
    }
}

// Escape closes a card's "…" menu, as it closes every other menu.
DRV_TEST(ProjectsPage, EscapeClosesTheCardsMenu) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha", "beta"});
    u32 i = project_index(d, "beta");
    ASSERT_TRUE(drv_click(d, "More", i));
    drv_frame(d);
    ASSERT_TRUE(drv_has(d, "MoreMenu", i));
    drv_key(d, KEY_ESCAPE);
    drv_frame(d, 2);
    EXPECT_FALSE(drv_has(d, "MoreMenu", i));
    EXPECT_EQ(drv_hub(d)->card_menu.kind, 0u);
    EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_PROJECTS) << "the page stays";
}

DRV_TEST(ProjectsPage, RunTargetMenuWritesTheRegistryAtOnce) {
    HubDriverOptions o = one_engine();
    o.prepare = [](const std::string &root) { add_module(root, "1.3.0", "wasm"); };
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha", "beta"});
    u32 i = project_index(d, "beta");
    HubProjectEntry *e = &drv_backend(d)->projects[i];

    ASSERT_TRUE(drv_click(d, "Target", i));
    drv_frame(d);
    ASSERT_TRUE(drv_has(d, "TargetMenu", i));
    EXPECT_EQ(drv_hub(d)->card_menu.kind, HUB_CARD_MENU_TARGET);
    // This host's target reads "Desktop" and is checked; the web targets follow.
    for (u32 k = 0; k < 3; k++) EXPECT_TRUE(drv_has(d, "TargetOpt", 4 * i + k)) << k;
    EXPECT_FALSE(drv_has(d, "TargetOpt", 4 * i + 3));
    EXPECT_FALSE(drv_has(d, "DeviceOpt", 8 * i)) << "no IPHONE section for the web targets";
    picture(d, "target_menu");

    ASSERT_TRUE(drv_click(d, "TargetOpt", 4 * i + 1));
    drv_frame(d);
    EXPECT_STREQ(e->run_target, "wasm");
    EXPECT_EQ(drv_hub(d)->card_menu.kind, 0u) << "a choice closes the menu";
    EXPECT_NE(registry_text(d).find("wasm"), std::string::npos) << registry_text(d);

    ASSERT_TRUE(drv_click(d, "Target", i));
    drv_frame(d);
    ASSERT_TRUE(drv_click(d, "BuildOpt", 2 * i + 1));
    drv_frame(d);
    EXPECT_EQ(e->release, 1u);
    EXPECT_NE(registry_text(d).find("release"), std::string::npos) << registry_text(d);
    picture(d, "target_chip_release");

    // A click elsewhere closes an open menu without choosing.
    ASSERT_TRUE(drv_click(d, "Target", i));
    drv_frame(d);
    ASSERT_TRUE(drv_has(d, "TargetMenu", i));
    drv_click_at(d, 600, 740);
    drv_frame(d);
    EXPECT_FALSE(drv_has(d, "TargetMenu", i));
    EXPECT_STREQ(e->run_target, "wasm");

    // More on another card while this menu is open replaces it in one click.
    ASSERT_TRUE(drv_click(d, "Target", i));
    drv_frame(d);
    u32 a = project_index(d, "alpha");
    ASSERT_TRUE(drv_click(d, "More", a));
    drv_frame(d);
    EXPECT_EQ(drv_hub(d)->card_menu.kind, HUB_CARD_MENU_MORE);
    EXPECT_EQ(drv_hub(d)->card_menu.project, a);
    EXPECT_TRUE(drv_has(d, "MoreMenu", a));
    EXPECT_FALSE(drv_has(d, "TargetMenu", i));
}

DRV_TEST(ProjectsPage, RemoveThroughTheConfirmation) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha", "beta"});
    u32 i = project_index(d, "alpha");
    ASSERT_TRUE(drv_click(d, "More", i));
    drv_frame(d);
    picture(d, "more_menu");
    // The bold "…" draws as dots from the first frame the menu shows.
    DrvBox publish;
    ASSERT_TRUE(drv_box(d, "MorePublish", i, &publish));
    expect_label_ends_in_dots(d, publish);
    ASSERT_TRUE(drv_click(d, "MoreRemove", i));
    drv_frame(d, 3);
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(b->confirm.open);
    EXPECT_STREQ(b->confirm.title, "Remove “alpha”?");
    EXPECT_EQ(b->confirm.kind, HUB_CONFIRM_REMOVE_PROJECT);
    EXPECT_TRUE(b->confirm.destructive);
    EXPECT_EQ(drv_hub(d)->card_menu.kind, 0u);
    picture(d, "remove_confirm");

    ASSERT_TRUE(drv_click(d, "DialogConfirm"));
    drv_frame(d, 2);
    EXPECT_FALSE(b->confirm.open);
    EXPECT_EQ(b->project_count, 1u);
    EXPECT_STREQ(b->projects[0].name, "beta");
    EXPECT_EQ(registry_text(d).find("alpha"), std::string::npos);
    EXPECT_STREQ(b->toast, "Removed “alpha”");
    picture(d, "removed");
}

DRV_TEST(ProjectsPage, EngineSwitchOpensThePickerForTheProject) {
    HubDriverOptions o;
    o.engines = {"1.2.0", "1.3.0"};
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"}, "1.2.0");
    ASSERT_TRUE(drv_click(d, "More", 0));
    drv_frame(d);
    ASSERT_TRUE(drv_click(d, "MoreSwitch", 0));
    drv_frame(d, 3);
    HubBackend *b = drv_backend(d);
    EXPECT_EQ(b->picker.mode, HUB_PICKER_ENGINE);
    EXPECT_STREQ(b->picker.subtitle, "alpha");
    EXPECT_EQ(b->picker.project_index, 0u);
    EXPECT_EQ(drv_hub(d)->card_menu.kind, 0u);
    picture(d, "engine_picker");
    // The picker lists the installed engines (the current one disabled); the
    // other one asks to switch, and confirming runs the build tool's "use".
    u32 row = cstr_equal(b->engines.list.entries[0].version, "1.3.0") ? 0 : 1;
    ASSERT_TRUE(drv_has(d, "PickerRow", row));
    ASSERT_TRUE(drv_click(d, "PickerRow", row));
    drv_frame(d, 3);
    ASSERT_TRUE(b->confirm.open);
    EXPECT_EQ(b->confirm.kind, HUB_CONFIRM_SWITCH_ENGINE);
    ASSERT_TRUE(drv_click(d, "DialogConfirm"));
    ASSERT_TRUE(wait_for(d, [&] { return std::string(b->projects[0].engine_version) == "1.3.0"; }));
    drv_frame(d, 2);
    EXPECT_STREQ(b->toast, "switched to v1.3.0");
    picture(d, "engine_switched");
}

DRV_TEST(ProjectsPage, NarrowWindowDrawsCardsOfNoWidth) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha", "beta"});
    drv_resize(d, 150, 500);
    drv_frame(d, 3);
    // The card width (window width - 176) / 3 would be negative: the cards are
    // still declared, at width 0 (a box of no width is not recorded, so the
    // check is that the page declares them and the frame goes through).
    EXPECT_FLOAT_EQ(drv_hub(d)->window_width, 150);
    DrvBox narrow;
    ASSERT_TRUE(drv_box(d, "Card", 0, &narrow));
    EXPECT_EQ(narrow.width, 0); // not widened to its content
    EXPECT_TRUE(drv_has(d, "Thumb", 0));
    EXPECT_EQ(drv_validation_messages(d), 0u);
    picture(d, "narrow");
    drv_resize(d, 1180, 772);
    drv_frame(d, 3);
    DrvBox card;
    ASSERT_TRUE(drv_box(d, "Card", 0, &card));
    EXPECT_NEAR(card.width, (1180 - 176) / 3.0f, 0.5f);
}

// A card named in several scripts shows ink for every character: the CJK
// letter comes from an installed font found by the character, a frame or two
// after the card first shows, and a letter no installed font covers shows
// the replacement character rather than a gap.
DRV_TEST(ProjectsPage, ACardNamedInEveryScriptShowsEveryCharacter) {
    {
        Arena *arena = ARENA_CREATE(JX_MIB(256), JX_KIB(64));
        OsFontDesc probe = {};
        probe.codepoint = 0x65E5;
        bool cjk = os_font_open_system(&probe, allocator_arena(arena)) != nullptr;
        arena_destroy(arena);
        if (!cjk) GTEST_SKIP() << "no installed font covers CJK (scripts/install-deps.sh installs fonts-wqy-microhei)";
    }
    const std::vector<std::string> chars = {"A", "\xC3\xA9", "\xE6\x97\xA5", "\xD0\x96", "\xF0\x96\xA9\x80"};
    std::string name;
    for (const std::string &c : chars) name += c;
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {name});
    ASSERT_EQ(project_index(d, name), 0u);
    // The name's text command, and each character's slice of it by the
    // widths of the name's prefixes in the run's fonts.
    auto slices = [&](std::vector<DrvBox> *out) {
        out->clear();
        const FlowRenderCommand *c = text_command(d, name);
        if (!c) return false;
        f32 left = 0;
        std::string prefix;
        for (const std::string &ch : chars) {
            prefix += ch;
            f32 right = text_width_as(d, c, prefix);
            out->push_back({c->boundingBox.x + left, c->boundingBox.y, right - left, c->boundingBox.height});
            left = right;
        }
        return true;
    };
    std::vector<DrvBox> boxes;
    ASSERT_TRUE(wait_for(d, [&] {
        if (!slices(&boxes)) return false;
        for (const DrvBox &b : boxes)
            if (b.width < 2) return false;
        return true;
    })) << "a character of the name still takes no room";
    drv_frame(d, 6); // the new glyphs are generated and uploaded
    ASSERT_TRUE(slices(&boxes));
    picture(d, "card_every_script");
    for (size_t i = 0; i < boxes.size(); i++) {
        const DrvBox &b = boxes[i];
        DrvPixel ground = drv_pixel(d, b.x + 0.5f, b.y + 0.5f);
        u32 ink = 0;
        for (f32 y = b.y; y < b.y + b.height; y += 1)
            for (f32 x = b.x; x < b.x + b.width; x += 1) {
                DrvPixel p = drv_pixel(d, x, y);
                ink += std::abs((int)p.r - ground.r) + std::abs((int)p.g - ground.g) + std::abs((int)p.b - ground.b) > 120;
            }
        EXPECT_GT(ink, 6u) << "no ink for character " << i << " (" << chars[i] << ")";
    }
}

// A preview larger than its card needs reaches the GPU reduced to cover
// twice the thumbnail, its aspect kept, and still fills the thumbnail; a
// smaller one reaches it as it is.
DRV_TEST(ProjectsPage, APreviewReachesTheGpuAtTheSizeItIsShownAt) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    struct Case {
        const char *name;
        int width, height;
        bool reduced;
    };
    const Case cases[] = {
        {"square", 4096, 4096, true},
        {"wide", 4096, 1024, true},
        {"small", 160, 100, false},
    };
    for (u32 i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string folder = make_project(d, c.name);
        ASSERT_TRUE(drv_write_solid_png(folder + "/preview.png", c.width, c.height, 40, 200, 90));
        ASSERT_TRUE(add_project(d, folder));
        HubProjectEntry &e = drv_backend(d)->projects[i];
        ASSERT_TRUE(wait_for(d, [&] { return e.preview_load == nullptr; }));
        GpuTextureInfo info = {};
        ASSERT_TRUE(gpu_texture_info(e.preview, &info));
        HubPictureBox box = hub_pictures_shown_box(HUB_PICTURE_SHOWN_PROJECT_CARD);
        ASSERT_GT(box.width, 100u);
        if (!c.reduced) {
            EXPECT_EQ(info.width, (u32)c.width);
            EXPECT_EQ(info.height, (u32)c.height);
            continue;
        }
        // The smallest size that covers twice the box at the picture's aspect.
        f64 k = std::max(2.0 * box.width / c.width, 2.0 * box.height / c.height);
        EXPECT_NEAR(info.width, c.width * k, 1.0);
        EXPECT_NEAR(info.height, c.height * k, 1.0);
        EXPECT_GE(info.width, 2 * box.width);
        EXPECT_GE(info.height, 2 * box.height);
        DrvBox thumb;
        ASSERT_TRUE(drv_box(d, "Thumb", i, &thumb));
        EXPECT_TRUE(wait_for(d, [&] {
            DrvPixel p = drv_pixel(d, thumb.cx(), thumb.cy());
            return std::abs(p.r - 40) <= 24 && std::abs(p.g - 200) <= 24 && std::abs(p.b - 90) <= 24;
        })) << "the reduced preview fills its thumbnail";
    }
}

// A project's preview covers its thumbnail but keeps to the card's rounded
// top corners: there the page and the card's outline show, not the picture,
// while the picture reaches the thumbnail's square bottom corners.
DRV_TEST(ProjectsPage, ThePreviewKeepsToTheCardsRoundedCorners) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    std::string folder = make_project(d, "pictured");
    ASSERT_TRUE(drv_write_solid_png(folder + "/preview.png", 160, 100, 40, 200, 90));
    ASSERT_TRUE(add_project(d, folder));
    auto picture_at = [&](f32 x, f32 y) {
        DrvPixel p = drv_pixel(d, x, y);
        return std::abs(p.r - 40) <= 24 && std::abs(p.g - 200) <= 24 && std::abs(p.b - 90) <= 24;
    };
    DrvBox thumb;
    ASSERT_TRUE(wait_for(d, [&] { return drv_box(d, "Thumb", 0, &thumb) && picture_at(thumb.cx(), thumb.cy()); }));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_box(d, "Thumb", 0, &thumb));
    picture(d, "preview_corners");
    f32 left = thumb.x + 0.5f, right = thumb.x + thumb.width - 0.5f;
    f32 top = thumb.y + 0.5f, bottom = thumb.y + thumb.height - 1.5f;
    struct Probe {
        const char *where;
        f32 x, y;
        bool picture;
    };
    const Probe probes[] = {
        {"top-left corner", left, top, false},
        {"top-left corner, a step in", left + 1.5f, top + 1.5f, false},
        {"top-right corner", right, top, false},
        {"top-right corner, a step in", right - 1.5f, top + 1.5f, false},
        {"inside the top-left arc", left + 5, top + 5, true},
        {"inside the top-right arc", right - 5, top + 5, true},
        {"on the top edge", thumb.cx(), top + 1, true},
        {"bottom-left corner", left + 1, bottom, true},
        {"bottom-right corner", right - 1, bottom, true},
    };
    for (const Probe &p : probes) EXPECT_EQ(picture_at(p.x, p.y), p.picture) << p.where << " at " << p.x << "," << p.y;
}

// A card's "Show in folder" shows the press at once, a spinner in place of
// its folder, while the desktop's handler works; one that fails only seconds
// later then says so in the toast, and the folder comes back.
DRV_TEST(ProjectsPage, ShowInFolderShowsThePressWhileASlowHandlerWorks) {
    TempDir dir;
    std::string bin = dir.path + "/bin";
    hub_test::write_text(bin + "/xdg-open", "#!/bin/sh\nsleep 3\nexit 4\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    EnvGuard path("PATH", (bin + ":" + getenv("PATH")).c_str());
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"});
    u32 i = project_index(d, "alpha");
    ASSERT_NE(i, ~0u);
    HubBackend *b = drv_backend(d);
    EXPECT_EQ(text_command(d, HUB_GLYPH_SPINNER), nullptr);
    ASSERT_TRUE(drv_click(d, "Reveal", i));
    drv_frame(d);
    EXPECT_NE(text_command(d, HUB_GLYPH_SPINNER), nullptr) << "the press shows no sign";
    ASSERT_TRUE(wait_for(d, [&] { return std::string(b->toast).find("Could not open the folder") == 0; }))
        << "toast: " << b->toast;
    drv_frame(d);
    EXPECT_EQ(text_command(d, HUB_GLYPH_SPINNER), nullptr) << "the spinner outlives the handler";
}

// As many projects as the registry keeps, a few of them in the states that
// declare the most (a build under way with its line and the More menu open,
// a file the hub cannot read, a folder gone, an engine link broken): every
// card is declared at a small window and at a large one (1920 x 1080 at 2x
// lays out as 960 x 540), each within the elements the layout's capacity
// counts on, and the last card comes into view by scrolling and answers a
// click.
DRV_TEST(ProjectsPage, EveryProjectTheRegistryKeepsIsDrawnAtEverySize) {
    HubDriverOptions o = one_engine();
    o.width = 800;
    o.height = 560;
    o.prepare = [](const std::string &root) {
        std::string projects = fs::path(root).parent_path().parent_path().string() + "/projects/";
        std::string text = "type HubRegistryBlob\nversion 1\n---\nprojects " + std::to_string(HUB_MAX_PROJECTS) + "\n";
        for (u32 i = 0; i < HUB_MAX_PROJECTS; i++) {
            std::string name = "Project " + std::to_string(i), folder = projects + name;
            text += (i ? "\n" : "") + std::string("  name \"") + name + "\"\n  path \"" + folder + "\"\n";
            if (i == 2) continue; // its folder is gone
            std::string pin = i == 3 ? "9.9.9" : "1.3.0"; // 3: an engine that is not installed
            std::string file = hub_test::project_file("\"" + name + "\"", "engine_version " + pin + "\n");
            if (i == 1) file = "name \"Project 1\"\nid \"cut"; // not readable
            hub_test::write_text(folder + "/jxproject.jxt", file);
            fs::create_directory_symlink(root + "/engines/" + pin, folder + "/jx");
        }
        hub_test::write_text(root + "/projects.jxt", text);
    };
    LogSince log;
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    ASSERT_EQ(b->project_count, HUB_MAX_PROJECTS);
    ASSERT_TRUE(wait_for(d, [&] {
        return b->projects[1].project_file_unreadable && b->projects[2].no_project_file && b->projects[3].engine_missing;
    }));

    // A build that stays under way, its panel hidden: the card shows its line.
    setenv("JXBUILD_SCENARIO", "hang", 1);
    HubProjectEntry *building = &b->projects[0];
    ASSERT_TRUE(drv_click(d, "Run", 0));
    ASSERT_TRUE(run_started(d, building));
    ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "BuildPanel"); }));
    ASSERT_TRUE(drv_click(d, "BuildPanelButton"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_has(d, "BuildLine", 0));
    ASSERT_TRUE(drv_click(d, "More", 0));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_has(d, "MoreMenu", 0));

    FlowContext *flow = drv_hub(d)->ui->flow;
    EXPECT_EQ(flow->maxElementCount, (i32)HUB_UI_ELEMENT_CAPACITY);
    auto element_at = [&](u32 card) {
        FlowHashMapItem *item = flow_id_map_find(ui_idi("Card", card).id);
        return (i32)(item->layoutElement - flow->layoutElements.items);
    };
    const u32 last = HUB_MAX_PROJECTS - 1;
    struct Size {
        i32 width, height;
    };
    for (Size size : {Size{800, 560}, Size{960, 540}}) {
        std::string at = std::to_string(size.width) + "x" + std::to_string(size.height);
        drv_resize(d, size.width, size.height);
        drv_frame(d, 3);
        EXPECT_EQ(flow_elements_left_out(), 0) << at;
        EXPECT_EQ(text_command(d, "Flow Error: Layout elements exceeded Flow__maxElementCount"), nullptr) << at;
        for (u32 i = 0; i < HUB_MAX_PROJECTS; i++) ASSERT_TRUE(drv_has(d, "Card", i)) << i << " at " << at;
        // A card's elements run from its own to the next card's (less the
        // row that opens between them).
        i32 in_cards = 0;
        for (u32 i = 0; i < last; i++) {
            i32 count = element_at(i + 1) - element_at(i) - (i % 3 == 2 ? 1 : 0);
            EXPECT_LE(count, (i32)HUB_UI_CARD_ELEMENTS_MAX) << "card " << i << " at " << at;
            in_cards += count;
        }
        EXPECT_LE(flow->layoutElements.length - in_cards, (i32)HUB_UI_SHELL_ELEMENTS) << at;

        DrvBox card;
        ASSERT_TRUE(drv_box(d, "Card", last, &card));
        EXPECT_GT(card.y, (f32)size.height) << at << ": the last card starts out of view";
        drv_move(d, 90, (f32)size.height / 2);
        EXPECT_TRUE(drv_run_until(d, [&] {
            drv_queue_scroll(d, -40.0f);
            return drv_box(d, "Card", last, &card) && card.y >= 0 && card.y + card.height <= (f32)size.height;
        })) << at << ": the last card at " << card.y;
        drv_frame(d, 3);
        EXPECT_NE(text_command(d, "Project 255"), nullptr) << at;
        ASSERT_TRUE(drv_click(d, "More", last)) << at;
        drv_frame(d, 2);
        EXPECT_TRUE(drv_has(d, "MoreMenu", last)) << at;
        picture(d, "every_project_" + at);
        ASSERT_TRUE(drv_click(d, "More", last)) << at;
        drv_move(d, 90, (f32)size.height / 2);
        EXPECT_TRUE(drv_run_until(d, [&] {
            drv_queue_scroll(d, 40.0f);
            return drv_box(d, "Card", 0, &card) && card.y >= 0;
        })) << at;
    }
    EXPECT_FALSE(log.has("ran out of elements")) << log.text();
    EXPECT_FALSE(log.has("flow: type=")) << log.text();
}
