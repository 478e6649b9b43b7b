// The New Project form and its template gallery by input, against the
// stand-in web service: a catalog template downloaded with its progress and
// chosen, the name checked as it is typed, the project created and shown on
// the Projects page; the columns' widths; the no-engine state.
#include "hub/projects_ui/projects_ui_test_util.h"
#include "os/os_shell.h"

using namespace projects_ui;

static u32 card_index(HubDriver *d, const char *name) {
    HubTemplateState *t = &drv_backend(d)->templates;
    for (u32 c = 0; c < t->card_count; c++)
        if (t->cards[c].name && std::string(t->cards[c].name) == name) return c;
    return ~0u;
}

DRV_TEST(NewProject, CreateFromADownloadedTemplate) {
    HubDriverOptions o;
    o.engines = {"1.3.0"};
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(drv_click(d, "EmptyCreate"));
    ASSERT_TRUE(wait_for(d, [&] { return hub_templates_panel_state(b) == 2 && card_index(d, "platformer") != ~0u; }));
    drv_frame(d, 4);
    picture(d, "new_project_gallery");

    u32 c = card_index(d, "platformer");
    ASSERT_EQ(b->templates.cards[c].state, (u32)HUB_CARD_AVAILABLE);
    EXPECT_TRUE(drv_has(d, "NpTplDownload", c));
    // Not downloaded: Create stays inactive while it is the choice. The
    // service holds the pack until a frame has shown the download.
    ASSERT_TRUE(drv_test::service_faults(R"([{"path":"/packs/*/templates/platformer*","hold":true}])"));
    ASSERT_TRUE(drv_click(d, "NpTplDownload", c));
    EXPECT_STREQ(b->form.template_name, "platformer") << "Download makes the card the choice";
    // A point of the preview picture's white middle, clear of the overlay's
    // labels: the download overlay's fade lies over the picture.
    auto picture_white = [&](u32 card) {
        DrvBox box;
        EXPECT_TRUE(drv_box(d, "NpTemplate", card, &box));
        f32 inner = box.width - 2;
        // Inside the white cloud of the platformer's preview.
        return drv_pixel(d, box.x + 1 + inner * 0.34f, box.y + 1 + inner * 0.5625f * 0.21f).g;
    };
    bool saw_downloading = false;
    u8 faded = 0;
    ASSERT_TRUE(wait_for(d, [&] {
        c = card_index(d, "platformer");
        if (c == ~0u) return false;
        if (b->templates.cards[c].state == HUB_CARD_DOWNLOADING && !saw_downloading &&
            handle_generation(b->templates.cards[c].texture.id)) {
            saw_downloading = true;
            EXPECT_TRUE(drv_has(d, "NpTplCancel", c));
            faded = picture_white(c);
            picture(d, "template_downloading");
            EXPECT_TRUE(drv_test::service_release());
        }
        return b->templates.cards[c].state == HUB_CARD_DOWNLOADED;
    }));
    ASSERT_TRUE(drv_test::service_faults("[]"));
    drv_frame(d, 2);
    c = card_index(d, "platformer");
    EXPECT_TRUE(drv_has(d, "NpTplDelete", c)) << "a downloaded template can be deleted";
    EXPECT_STREQ(b->form.template_name, "platformer");
    picture(d, "template_downloaded");
    EXPECT_TRUE(saw_downloading) << "a frame with the overlay over the loaded picture";
    EXPECT_GT(picture_white(c), 240) << "the picture's white without the overlay";
    EXPECT_LT(faded, 180) << "the download overlay's fade darkens the picture";

    // Name validation as it is typed.
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_type(d, "-bad name");
    drv_frame(d, 2);
    EXPECT_STREQ(b->form.name, "-bad name");
    EXPECT_FALSE(hub_projects_name_valid(b->form.name));
    ASSERT_TRUE(drv_click(d, "NpCreate"));
    EXPECT_FALSE(b->create.running) << "Create is inactive with a bad name";
    picture(d, "name_error");
    ASSERT_TRUE(drv_click(d, "NpName"));
    for (int i = 0; i < 9; i++) {
        drv_key(d, KEY_BACKSPACE);
        drv_frame(d);
    }
    drv_type(d, "my-game_2");
    drv_frame(d, 2);
    EXPECT_STREQ(b->form.name, "my-game_2");
    EXPECT_TRUE(hub_projects_can_create(b));
    picture(d, "ready_to_create");

    ASSERT_TRUE(drv_click(d, "NpCreate"));
    ASSERT_TRUE(wait_for(d, [&] { return b->screen == HUB_SCREEN_PROJECTS && b->project_count == 1; }));
    drv_frame(d, 4);
    EXPECT_STREQ(b->projects[0].name, "my-game_2");
    EXPECT_TRUE(drv_has(d, "Card", 0));
    EXPECT_TRUE(fs::exists(std::string(drv_hub(d)->project_location) + "/my-game_2/jxproject.jxt"));
    picture(d, "created");

    // The next New Project starts with an empty name.
    b->screen = HUB_SCREEN_NEW_PROJECT;
    drv_frame(d, 3);
    EXPECT_STREQ(hub_ui_text_input_string(&drv_hub(d)->new_project_name), "");
    EXPECT_STREQ(b->form.name, "");
}

// Enter in the name field does what Create does, only when Create could.
DRV_TEST(NewProject, EnterInTheNameCreatesTheProject) {
    HubDriverOptions o;
    o.engines = {"1.3.0"};
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(drv_click(d, "NewProject"));
    // The card is clicked where the gallery shows it, once the catalog's
    // check has ended and the cards replace the spinner.
    ASSERT_TRUE(wait_for(d, [&] {
        u32 i = card_index(d, "starter");
        return i != ~0u && drv_has(d, "NpTemplate", i);
    }));
    ASSERT_TRUE(drv_click(d, "NpTemplate", card_index(d, "starter")));
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_type(d, "-bad");
    drv_frame(d, 2);
    drv_key(d, KEY_ENTER);
    drv_frame(d, 3);
    EXPECT_FALSE(b->create.running) << "Create is inactive with a bad name";
    EXPECT_EQ(b->screen, HUB_SCREEN_NEW_PROJECT);

    ASSERT_TRUE(drv_click(d, "NpName"));
    for (int i = 0; i < 4; i++) {
        drv_key(d, KEY_BACKSPACE);
        drv_frame(d);
    }
    drv_type(d, "enter-game");
    drv_frame(d, 2);
    drv_key(d, KEY_ENTER);
    ASSERT_TRUE(wait_for(d, [&] { return b->screen == HUB_SCREEN_PROJECTS && b->project_count == 1; }));
    EXPECT_STREQ(b->projects[0].name, "enter-game");
}

DRV_TEST(NewProject, TargetFolderRefusalGoesUnderTheNameUntilItChanges) {
    HubDriverOptions o;
    o.engines = {"1.3.0"};
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(drv_click(d, "NewProject"));
    // The engine's shipped template "starter" is usable at once.
    // The card is clicked where the gallery shows it, once the catalog's
    // check has ended and the cards replace the spinner.
    ASSERT_TRUE(wait_for(d, [&] {
        u32 i = card_index(d, "starter");
        return i != ~0u && drv_has(d, "NpTemplate", i);
    }));
    u32 c = card_index(d, "starter");
    ASSERT_TRUE(drv_click(d, "NpTemplate", c));
    EXPECT_STREQ(b->form.template_name, "starter");
    fs::create_directories(std::string(drv_hub(d)->project_location) + "/taken");
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_type(d, "taken");
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "NpCreate"));
    drv_frame(d, 2);
    ASSERT_TRUE(wait_for(d, [&] { return b->form.error != nullptr && !b->create.running; }));
    drv_frame(d, 2);
    ASSERT_NE(b->form.error, nullptr);
    EXPECT_EQ(std::string(b->form.error).rfind("target folder", 0), 0u) << b->form.error;
    picture(d, "target_folder_exists");
    // One more letter clears it.
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_key(d, KEY_END);
    drv_frame(d);
    drv_type(d, "2");
    drv_frame(d, 2);
    EXPECT_EQ(b->form.error, nullptr);
}

DRV_TEST(NewProject, ColumnWidthsFollowTheWindow) {
    HubDriverOptions o;
    o.engines = {"1.3.0"};
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT;
    drv_frame(d, 4);
    DrvBox page, name, engine, scroll;
    ASSERT_TRUE(drv_box(d, "NewProject", &page));
    ASSERT_TRUE(drv_box(d, "NpName", &name));
    ASSERT_TRUE(drv_box(d, "NpEngine", &engine));
    ASSERT_TRUE(drv_box(d, "NpTplScroll", &scroll));
    EXPECT_NEAR(page.width, 758, 0.5f);
    EXPECT_NEAR(name.width, 220, 0.5f);
    EXPECT_NEAR(engine.width, 210, 0.5f);
    // The hint names the location with "/" and "<name>" for an empty name;
    // the engine box names the one engine.
    EXPECT_EQ(drv_backend(d)->form.name[0], 0);
    picture(d, "new_project_1180");

    drv_resize(d, 580, 772);
    drv_frame(d, 3);
    ASSERT_TRUE(drv_box(d, "NpName", &name));
    ASSERT_TRUE(drv_box(d, "NpEngine", &engine));
    EXPECT_NEAR(name.width, 212.84f, 0.5f);
    EXPECT_NEAR(engine.width, 203.16f, 0.5f);
    // The location column is squeezed to nothing here: it keeps no width
    // of its own, so the Engine box stays inside the window.
    EXPECT_LE(engine.x + engine.width, 580.5f);
    ASSERT_TRUE(drv_box(d, "NewProject", &page));
    EXPECT_LE(page.x + page.width, 580.5f);
    picture(d, "new_project_580");

    // A window narrower than the page's margins draws nothing negative.
    drv_resize(d, 60, 400);
    drv_frame(d, 3);
    ASSERT_TRUE(drv_box(d, "NewProject", &page));
    EXPECT_EQ(page.width, 0);
}

// The texts of the last layout's text commands that end `full` (the whole
// text, or what a cut at its start keeps).
static std::vector<std::string> shown_ends_of(HubDriver *d, const std::string &full) {
    std::vector<std::string> found;
    FlowContext *flow = drv_hub(d)->ui->flow;
    for (i32 i = 0; i < flow->renderCommands.length; i++) {
        const FlowRenderCommand &c = flow->renderCommands.items[i];
        if (c.commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        const FlowStringSlice &t = c.renderData.text.stringContents;
        std::string text(t.chars, (size_t)t.length);
        // A text the page cut itself carries its "…".
        if (text.rfind("\xE2\x80\xA6", 0) == 0) text.erase(0, 3);
        if (text.size() >= 6 && full.size() >= text.size() && full.compare(full.size() - text.size(), text.size(), text) == 0)
            found.push_back(text);
    }
    return found;
}

// A long default location and the folder it will make stay readable at every
// window size: whole, or cut at the start so that their ends show.
DRV_TEST(NewProject, TheLocationAndItsHintKeepTheirEnds) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    HubState *s = drv_hub(d);
    std::string home = getenv("HOME");
    snprintf(s->project_location, sizeof s->project_location, "%s/.local/share/TolvarProjects", home.c_str());
    drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT;
    for (auto [w, h] : {std::pair{1180, 772}, {800, 560}, {1920, 1080}}) {
        drv_resize(d, w, h);
        drv_frame(d, 3);
        std::string at = std::to_string(w) + "x" + std::to_string(h);
        picture(d, "new_project_location_" + at);
        for (const char *full : {"~/.local/share/TolvarProjects", "Creates ~/.local/share/TolvarProjects/"}) {
            std::vector<std::string> ends = shown_ends_of(d, full);
            EXPECT_EQ(ends.size(), 1u) << at << ": " << full << " is cut at its end";
            for (const std::string &e : ends) EXPECT_NE(e.find("Projects"), std::string::npos) << at << ": " << e;
        }
        EXPECT_NE(text_command(d, "<name>"), nullptr) << at;
        EXPECT_NE(text_command(d, "Missing folders are created"), nullptr) << at;
    }
    // A long name stays whole, CJK as Latin: the folder before it gives way.
    for (const std::string &name : {std::string("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB2"
                                               "\xE3\x83\xBC\xE3\x83\xA0\xE3\x81\xAE\xE4\xB8\x96\xE7\x95\x8C"),
                                   std::string("starship-harbour-x")}) {
        ui_text_field_set_text(&s->new_project_name, name.c_str(), (u32)name.size());
        for (auto [w, h] : {std::pair{800, 560}, {1180, 772}}) {
            drv_resize(d, w, h);
            drv_frame(d, 3);
            std::string at = std::to_string(w) + "x" + std::to_string(h) + " " + name;
            const FlowRenderCommand *c = text_command(d, name);
            ASSERT_NE(c, nullptr) << at;
            EXPECT_GE(c->boundingBox.width + 0.5f, text_width_as(d, c, name)) << at << ": the name is cut";
            picture(d, "new_project_long_name_" + std::to_string(w) + "x" + std::to_string(h));
        }
    }
}

DRV_TEST(NewProject, EngineMenuChoosesAnEngine) {
    HubDriverOptions o;
    o.engines = {"1.2.0", "1.3.0"};
    o.prepare = [](const std::string &root) {
        hub_test::write_text(root + "/hub.jxt", "type JxHubConfig\nversion 1\n---\ndefault_version \"1.3.0\"\n"
                                                "install_choice \"installed\"\n");
    };
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    b->screen = HUB_SCREEN_NEW_PROJECT;
    drv_frame(d, 4);
    EXPECT_STREQ(b->form.engine, "1.3.0") << "the default engine is the first choice";
    ASSERT_TRUE(drv_click(d, "NpEngine"));
    drv_frame(d);
    ASSERT_TRUE(drv_has(d, "NpEngineMenu"));
    EXPECT_TRUE(drv_has(d, "NpEngineOpt", 0));
    EXPECT_TRUE(drv_has(d, "NpEngineOpt", 1));
    EXPECT_STREQ(hub_ui_engine_option_label(b, "1.3.0"), "v1.3.0 · default");
    EXPECT_STREQ(hub_ui_engine_option_label(b, "1.2.0"), "v1.2.0");
    picture(d, "engine_menu");
    u32 k = cstr_equal(b->engines.list.entries[0].version, "1.2.0") ? 0 : 1;
    ASSERT_TRUE(drv_click(d, "NpEngineOpt", k));
    drv_frame(d);
    EXPECT_STREQ(b->form.engine, "1.2.0");
    EXPECT_FALSE(drv_has(d, "NpEngineMenu"));
}

DRV_TEST(NewProject, NoEngineShowsTheWayToEngineVersions) {
    HubDriver *d = start_on_projects(HubDriverOptions());
    ASSERT_NE(d, nullptr);
    drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT;
    drv_frame(d, 4);
    EXPECT_TRUE(drv_has(d, "NpNoEngine"));
    EXPECT_FALSE(drv_has(d, "NpTplSearch"));
    picture(d, "no_engine");
    ASSERT_TRUE(drv_click(d, "NpGoEngine"));
    drv_frame(d);
    EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_ENGINE_VERSIONS);
}

// Letters of any script arrive in the name as typed or pasted, so the name
// rule refuses them out loud instead of a shortened name passing it.
DRV_TEST(NewProject, ANameInAnyScriptArrivesWholeAndTheRuleRefusesIt) {
    const char *world = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9";
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(drv_click(d, "NewProject"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_type(d, world);
    drv_frame(d, 2);
    EXPECT_STREQ(b->form.name, world);
    EXPECT_FALSE(hub_projects_name_valid(b->form.name));
    EXPECT_FALSE(hub_projects_can_create(b) && hub_projects_name_valid(b->form.name));
    // The field shows the CJK letters too (from a fallback font, a frame or
    // two later): its text is wider than the same text without them by more
    // than an em.
    const std::string latin = "Caf\xC3\xA9  \xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9";
    auto field_text_gap = [&]() -> f32 {
        const FlowRenderCommand *c = text_command(d, world);
        return c ? (c->boundingBox.width - text_width_as(d, c, latin)) / c->renderData.text.fontSize : 0;
    };
    EXPECT_TRUE(wait_for(d, [&] { return field_text_gap() > 1.5f; })) << field_text_gap();

    // Select all, then paste the same text over it.
    ASSERT_TRUE(os_clipboard_set(world, (u32)strlen(world)));
    drv_queue_key(d, KEY_LEFT_CONTROL, true);
    drv_key(d, KEY_A);
    drv_key(d, KEY_A + 21); // V
    drv_queue_key(d, KEY_LEFT_CONTROL, false);
    drv_frame(d, 2);
    EXPECT_STREQ(b->form.name, world);
    picture(d, "name_in_any_script");
}

namespace {

// The New Project page with the shipped "starter" and the catalog's
// "platformer" (not downloaded) in its gallery, and a valid name typed.
HubDriver *start_on_gallery() {
    HubDriver *d = start_on_projects(one_engine());
    if (!d) return nullptr;
    HubBackend *b = drv_backend(d);
    if (!drv_click(d, "NewProject")) return nullptr;
    if (!wait_for(d, [&] {
            return hub_templates_panel_state(b) == 2 && card_index(d, "starter") != ~0u &&
                   card_index(d, "platformer") != ~0u;
        }))
        return nullptr;
    if (!drv_click(d, "NpName")) return nullptr;
    drv_type(d, "my-game");
    drv_frame(d, 2);
    return d;
}

void search_templates(HubDriver *d, const char *text) {
    ASSERT_TRUE(drv_click(d, "NpTplSearchField"));
    UITextField *field = &drv_hub(d)->template_search;
    ui_text_field_set_text(field, "", 0);
    drv_type(d, text);
    drv_frame(d, 3);
}

// Create asked for, by a click on the button or Enter in the name.
void ask_create(HubDriver *d, bool enter) {
    if (enter) {
        ASSERT_TRUE(drv_click(d, "NpName"));
        drv_key(d, KEY_ENTER);
    } else {
        ASSERT_TRUE(drv_click(d, "NpCreate"));
    }
    drv_frame(d, 3);
}

bool shows_text(HubDriver *d, const std::string &text) { return text_command(d, text) != nullptr; }

// A click on the card's title, clear of the download button over its preview.
void pick_template(HubDriver *d, const char *name) {
    DrvBox box;
    ASSERT_TRUE(drv_box(d, "NpTemplate", card_index(d, name), &box)) << name;
    drv_click_at(d, box.cx(), box.y + box.height - 12);
    drv_frame(d, 2);
    ASSERT_STREQ(drv_backend(d)->form.template_name, name);
}

} // namespace

// A template the search hides is not what Create uses: the choice goes to
// what the gallery shows, or to nothing when it shows no card.
DRV_TEST(NewProject, CreateUsesOnlyATemplateTheSearchShows) {
    HubDriver *d = start_on_gallery();
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    pick_template(d, "starter");
    ASSERT_TRUE(hub_projects_can_create(b)) << "the shipped template and a valid name";

    search_templates(d, "plat");
    EXPECT_FALSE(drv_has(d, "NpTemplate", card_index(d, "starter"))) << "the search hides the starter";
    ASSERT_TRUE(drv_has(d, "NpTemplate", card_index(d, "platformer")));
    EXPECT_STREQ(b->form.template_name, "platformer") << "the card shown is the choice";
    EXPECT_FALSE(hub_projects_can_create(b)) << "it is not downloaded";
    for (bool enter : {false, true}) {
        ask_create(d, enter);
        EXPECT_FALSE(b->create.running) << (enter ? "Enter" : "Create");
    }
    picture(d, "search_hides_the_choice");

    search_templates(d, "zzz");
    EXPECT_FALSE(drv_has(d, "NpTemplate", card_index(d, "platformer")));
    EXPECT_FALSE(hub_projects_can_create(b)) << "no card shown, none chosen";
    for (bool enter : {false, true}) {
        ask_create(d, enter);
        EXPECT_FALSE(b->create.running) << (enter ? "Enter" : "Create");
        EXPECT_TRUE(shows_text(d, "Choose a template first")) << (enter ? "Enter" : "Create");
    }

    // The search cleared, the starter picked again: Create creates from it.
    search_templates(d, "");
    pick_template(d, "starter");
    EXPECT_FALSE(shows_text(d, "Choose a template first")) << "the form can create now";
    ask_create(d, false);
    ASSERT_TRUE(wait_for(d, [&] { return b->screen == HUB_SCREEN_PROJECTS && b->project_count == 1; }));
    EXPECT_STREQ(b->projects[0].name, "my-game");
}

// Create asked for while the chosen template is not on disk says why, by
// Enter in the name and by a click on the inactive button.
DRV_TEST(NewProject, ACreateThatCannotBeSaysWhy) {
    HubDriver *d = start_on_gallery();
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    u32 c = card_index(d, "platformer");
    pick_template(d, "platformer");
    ASSERT_EQ(b->templates.cards[c].state, (u32)HUB_CARD_AVAILABLE);
    std::string why = std::string("Download the ") + b->templates.cards[c].title + " template first";
    EXPECT_FALSE(shows_text(d, why)) << "nothing is said before the user asks";
    for (bool enter : {true, false}) {
        drv_frame(d);
        ask_create(d, enter);
        EXPECT_FALSE(b->create.running);
        EXPECT_TRUE(shows_text(d, why)) << (enter ? "Enter" : "Create");
        if (enter) picture(d, "create_says_why");
        // A template that can be used ends it.
        pick_template(d, "starter");
        EXPECT_FALSE(shows_text(d, why));
        pick_template(d, "platformer");
    }
    // An empty name is the reason once the template is usable.
    pick_template(d, "starter");
    ui_text_field_set_text(&drv_hub(d)->new_project_name, "", 0);
    drv_frame(d, 2);
    ask_create(d, true);
    EXPECT_TRUE(shows_text(d, "Enter a project name first"));
}

namespace {

bool inside(const DrvBox &in, const DrvBox &out) {
    return in.x >= out.x - 1 && in.y >= out.y - 1 && in.x + in.width <= out.x + out.width + 1 &&
           in.y + in.height <= out.y + out.height + 1;
}

bool meets(const DrvBox &a, const DrvBox &b) {
    return std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x) > 1 &&
           std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y) > 1;
}

// The hub's own update ready to be offered; the card rises by its rule.
void offer_hub_update(HubDriver *d) {
    HubBackend *b = drv_backend(d);
    b->update.state = HUB_UPDATE_READY;
    snprintf(b->update.new_version, sizeof b->update.new_version, "1.4.0");
}

f32 gallery_offset() {
    FlowScrollInfo info = flow_scroll_container(ui_id("NpTplScroll"));
    return info.found && info.scrollPosition ? info.scrollPosition->y : 0;
}

f32 pane_offset() {
    FlowScrollInfo info = flow_scroll_container(ui_id("Pane"));
    return info.found && info.scrollPosition ? info.scrollPosition->y : 0;
}

// One notch of the wheel at the place, and the frames its glide takes.
void wheel_at(HubDriver *d, f32 x, f32 y, f32 notches) {
    drv_move(d, x, y);
    drv_frame(d);
    drv_queue_scroll(d, notches);
    drv_frame(d);
    drv_run_until(d, [] { return !flow_scroll_containers_moving(); });
}

} // namespace

// A project created from the form leaves the form empty, so the update
// card, which never rises over a name being typed, rises once the user is
// idle on Projects.
DRV_TEST(NewProject, TheUpdateCardRisesAfterAProjectIsCreated) {
    HubDriver *d = start_on_gallery();
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    offer_hub_update(d);
    pick_template(d, "starter");
    ASSERT_TRUE(drv_click(d, "NpCreate"));
    ASSERT_TRUE(wait_for(d, [&] { return b->screen == HUB_SCREEN_PROJECTS && b->project_count == 1; }));
    EXPECT_STREQ(hub_ui_text_input_string(&drv_hub(d)->new_project_name), "") << "the name just used is left";
    EXPECT_STREQ(b->form.name, "");
    ASSERT_TRUE(wait_for(d, [&] { return b->update.card_shown != 0 && drv_has(d, "UpdateCard"); }))
        << "no update card after " << b->update.idle_seconds << " s idle";

    // A name typed and left behind on another page is not being typed.
    b->update.card_shown = 0;
    b->update.idle_seconds = 0;
    b->screen = HUB_SCREEN_NEW_PROJECT;
    ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "NpName"); }));
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_type(d, "next-game");
    drv_frame(d, 2);
    b->update.idle_seconds = 60; // long past the rule's wait
    drv_frame(d, 2);
    EXPECT_FALSE(b->update.card_shown) << "the card rose over a name being typed";
    b->screen = HUB_SCREEN_PROJECTS;
    ASSERT_TRUE(wait_for(d, [&] { return b->update.card_shown != 0; }));
}

// Every part of a card passes the wheel on to the gallery: the download
// button over a template not yet downloaded, the fade around it, the card's
// text. "Scroll for more" scrolls the gallery by a row.
DRV_TEST(NewProject, TheWheelOverAnyPartOfACardScrollsTheGallery) {
    HubDriverOptions o = one_engine();
    o.width = 800;
    o.height = 560;
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    b->screen = HUB_SCREEN_NEW_PROJECT;
    ASSERT_TRUE(wait_for(d, [&] {
        u32 c = card_index(d, "platformer");
        return hub_templates_panel_state(b) == 2 && c != ~0u && drv_has(d, "NpTplDownload", c) &&
               drv_has(d, "NpTplMore");
    }));
    u32 c = card_index(d, "platformer");
    ASSERT_EQ(b->templates.cards[c].state, (u32)HUB_CARD_AVAILABLE);
    DrvBox card, button;
    ASSERT_TRUE(drv_box(d, "NpTemplate", c, &card));
    ASSERT_TRUE(drv_box(d, "NpTplDownload", c, &button));
    const struct {
        const char *what;
        f32 x, y;
    } places[] = {
        {"the download button", button.cx(), button.cy()},
        {"the preview's fade", card.x + 10, card.y + 10},
        {"the card's title", card.x + 10, card.y + (card.width - 2) * 0.5625f + 10}, // under the preview
    };
    for (const auto &p : places) {
        wheel_at(d, p.x, p.y, -1);
        EXPECT_LT(gallery_offset(), -1) << p.what;
        wheel_at(d, p.x, p.y, 3);
        EXPECT_NEAR(gallery_offset(), 0, 0.5f) << p.what;
    }

    ASSERT_TRUE(drv_click(d, "NpTplMore"));
    drv_frame(d, 2);
    EXPECT_NEAR(-gallery_offset(), card.height + 14, 1) << "a row further";
}

// At the smallest window under the update card the form is reached with the
// wheel over the gallery, which hands it to the page at its end, over cards
// and buttons alike; with a toast and with the build panel up too, in each
// of its states (a failed build's panel, with its error and actions, is the
// tallest), and the form's end is then clear of the panel, whose click
// would otherwise take the one meant for Create.
DRV_TEST(NewProject, UnderTheUpdateCardTheWheelOverTheGalleryReachesCreate) {
    HubDriverOptions o = one_engine();
    o.width = 800;
    o.height = 560;
    HubDriver *d = start_on_projects(o);
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    add_projects(d, {"running"});
    offer_hub_update(d);
    b->update.card_shown = 1;
    enum class With { Card, Toast, Building, Failed, Finishing };
    for (With with : {With::Card, With::Toast, With::Building, With::Failed, With::Finishing}) {
        const char *what = with == With::Card       ? "the card"
                           : with == With::Toast    ? "the card and a toast"
                           : with == With::Building ? "the card and a building panel"
                           : with == With::Failed   ? "the card and a failed build's panel"
                                                    : "the card and a panel at its last step";
        bool panel = with != With::Card && with != With::Toast;
        b->screen = HUB_SCREEN_NEW_PROJECT;
        if (with == With::Toast) hub_status_error(b, "Could not open the folder: /home/someone/projects/a-long-name");
        HubProjectEntry *running = &b->projects[project_index(d, "running")];
        running->run_active = panel;
        running->run_time = panel ? 1 : 0;
        running->last_record = {};
        running->log_path[0] = 0;
        if (with == With::Finishing) running->last_record.kind = HUB_STAGE_FINISHING;
        if (with == With::Failed) {
            running->last_record.kind = HUB_STAGE_FAILED;
            snprintf(running->last_record.text, sizeof running->last_record.text,
                     "ld: undefined reference to `frobnicate' in src/game/world.cpp");
            cstr_copy(running->log_path, (std::string(running->folder) + "/build.log").c_str(), sizeof running->log_path);
        }
        ASSERT_TRUE(wait_for(d, [&] {
            u32 c = card_index(d, "platformer");
            return c != ~0u && drv_has(d, "NpTplDownload", c) && drv_has(d, "UpdateCard") &&
                   drv_has(d, "BuildPanel") == panel && (with != With::Failed || drv_has(d, "BuildError"));
        })) << what;
        drv_frame(d, 4);
        auto reached = [&] {
            DrvBox pane, card, box, shown;
            if (!drv_box(d, "Pane", &pane) || !drv_box(d, "UpdateCard", &card)) return false;
            bool panel_up = drv_box(d, "BuildPanel", &shown);
            for (const char *id : {"NpName", "NpCreate"})
                if (!drv_box(d, id, &box) || !inside(box, pane) || meets(box, card) || (panel_up && meets(box, shown)))
                    return false;
            return true;
        };
        EXPECT_FALSE(reached()) << what << ": Create shows without scrolling; the test shows nothing";
        // The wheel over a download button the gallery shows, as cards and
        // buttons pass under the pointer, else over what shows of the gallery,
        // never over the panel, which takes the wheel itself; once the page
        // has carried the gallery out of view (a tall panel asks for more of
        // the page), over the page beside the form.
        bool badge_moved_page = false;
        for (int notch = 0; notch < 40 && !reached(); notch++) {
            DrvBox gallery{}, pane{}, box{}, over{};
            ASSERT_TRUE(drv_box(d, "NpTplScroll", &gallery) && drv_box(d, "Pane", &pane));
            bool panel_up = drv_box(d, "BuildPanel", &over);
            DrvBox shown = {gallery.x, std::max(gallery.y, pane.y), gallery.width, 0};
            shown.height = std::min(gallery.y + gallery.height, pane.y + pane.height) - shown.y;
            auto seen = [&](const DrvBox &at) { return inside(at, shown) && !(panel_up && inside(at, over)); };
            DrvBox at = {shown.cx(), shown.cy(), 0, 0};
            bool badge = false;
            for (u32 c = 0; c < b->templates.card_count && !badge; c++) {
                if (!drv_box(d, "NpTplDownload", c, &box)) continue;
                at = {box.cx(), box.cy(), 0, 0};
                badge = seen(at);
            }
            if (!badge) at = {shown.x + 20, shown.cy(), 0, 0};
            if (!badge && !seen(at)) at = {pane.x + 20, pane.cy(), 0, 0};
            f32 before = pane_offset();
            wheel_at(d, at.x, at.y, -1);
            badge_moved_page |= badge && pane_offset() < before - 1;
        }
        ASSERT_TRUE(reached()) << what << ": the page did not scroll to Name and Create";
        EXPECT_TRUE(badge_moved_page) << what << ": the wheel over a download button never moved the page";
        EXPECT_LT(pane_offset(), -1) << what;
        picture(d, std::string("wheel_reaches_create_") + std::to_string((int)with));

        ASSERT_TRUE(drv_click(d, "NpName"));
        ui_text_field_set_text(&drv_hub(d)->new_project_name, "", 0);
        std::string name = "reached-" + std::to_string((int)with);
        drv_type(d, name.c_str());
        drv_frame(d, 2);
        u32 before = b->project_count;
        ASSERT_TRUE(drv_click(d, "NpCreate")) << what;
        ASSERT_TRUE(wait_for(d, [&] { return b->project_count == before + 1; })) << what;
        EXPECT_EQ(project_index(d, name), before) << what;
        b->toast[0] = 0;
    }
}

// Right after an engine is installed its toast shows: New Project, which
// fills the window, fits above it, so the Create the user sees and clicks is
// the one that takes the click.
DRV_TEST(NewProject, TheFirstCreateAfterAnInstallInThisRunCreates) {
    HubDriver *d = drv_start(HubDriverOptions{});
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(wait_for(d, [&] { return b->phase == HUB_PHASE_MAIN; }));
    b->screen = HUB_SCREEN_ENGINE_VERSIONS;
    ASSERT_TRUE(wait_for(d, [&] { return b->catalogs.row_count > 0 && drv_has(d, "AvailRow", 0); }));
    i32 row = -1;
    for (u32 j = 0; j < b->catalogs.row_count && row < 0; j++)
        if (cstr_equal(b->catalogs.rows[j].version, "1.3.0") && b->catalogs.rows[j].edition == 0) row = (i32)j;
    ASSERT_GE(row, 0);
    ASSERT_TRUE(drv_click(d, "InstallBtn", (u32)row));
    ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "ModulesApply"); }));
    drv_frame(d, 15); // the dialog's fade
    ASSERT_TRUE(drv_click(d, "ModulesApply"));
    ASSERT_TRUE(wait_for(d, [&] { return b->engines.list.count == 1 && b->toast[0] != 0; }));

    ASSERT_TRUE(drv_click(d, "Nav", 1));
    ASSERT_TRUE(wait_for(d, [&] {
        u32 c = card_index(d, "starter");
        return b->screen == HUB_SCREEN_NEW_PROJECT && c != ~0u && drv_has(d, "NpTemplate", c);
    }));
    // This engine's starter comes from the catalog.
    ASSERT_TRUE(drv_click(d, "NpTplDownload", card_index(d, "starter")));
    ASSERT_TRUE(wait_for(d, [&] { return b->templates.cards[card_index(d, "starter")].state == HUB_CARD_DOWNLOADED; }));
    drv_frame(d, 2);
    pick_template(d, "starter");
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_type(d, "first-game");
    drv_frame(d, 2);
    ASSERT_NE(b->toast[0], 0) << "the install's toast went before the click; the test shows nothing";
    ASSERT_TRUE(drv_click(d, "NpCreate"));
    drv_frame(d);
    EXPECT_TRUE(b->create.running || b->project_count == 1) << "the first click on Create was lost";
    ASSERT_TRUE(wait_for(d, [&] { return b->project_count == 1; }));
    EXPECT_STREQ(b->projects[0].name, "first-game");
}
