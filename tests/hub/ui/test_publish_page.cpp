// The Publish page driven by input, frame by frame, against the stand-in
// build tool: opening it from a card, publishing with progress then success
// or failure, cancelling, editing and saving the settings into the project
// file, the guard before leaving with unsaved edits, and the icon chooser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hub/hub_test_util.h"
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_internal.h"
#include "engine/ui/layout/flow.h"
#include "engine/ui/layout/flow_internal.h"

using namespace hub_test;

namespace {

struct PublishPage : ::testing::Test {
    World w;
    std::string folder;
    std::vector<std::string> texts; // event texts live until the test ends
    HubState &s() { return w.state(); }
    HubBackend &b() { return w.hub(); }

    u32 start(const std::string &body = "engine_version 1.2.0\n", std::vector<std::string> modules = {"core", "wasm"}) {
        w.add_engine("1.2.0", modules);
        folder = w.add_project_folder("Orbit", "1.2.0");
        write_text(folder + "/jxproject.jxt", project_file("Orbit", body));
        w.start();
        w.enter_main();
        EXPECT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
        b().screen = HUB_SCREEN_PROJECTS;
        frames(3);
        return b().project_count - 1;
    }

    void frames(int n) {
        for (int i = 0; i < n; i++) w.frame();
    }
    void push(const InputEvent &e) { input_snapshot_push(&w.ctx.input, &e); }
    // One frame with the events queued so far, then a frame without.
    void send() {
        w.frame();
        w.ctx.input.event_count = 0;
        w.frame();
    }
    FlowElementBox box(FlowElementId id) { return flow_element_box(id); }
    // Declared in the last layout (the id map keeps older elements too).
    bool shown(FlowElementId id) {
        FlowHashMapItem *item = flow_id_map_find(id.id);
        return item->elementId.id == id.id && item->generation == flow_get_context()->generation + 1;
    }
    void point_at(FlowElementId id) {
        FlowElementBox b = box(id);
        ASSERT_TRUE(shown(id)) << id.stringId.chars;
        w.ctx.input.pointer_x = b.x + b.width * 0.5f;
        w.ctx.input.pointer_y = b.y + b.height * 0.5f;
        w.frame(); // hovered in this layout
    }
    void click(FlowElementId id) {
        point_at(id);
        push(input_event_key(INPUT_EVENT_KEY_DOWN, KEY_MOUSE_LEFT));
        send();
        push(input_event_key(INPUT_EVENT_KEY_UP, KEY_MOUSE_LEFT));
        send();
    }
    void key(u32 k, bool control = false) {
        if (control) push(input_event_key(INPUT_EVENT_KEY_DOWN, KEY_LEFT_CONTROL));
        push(input_event_key(INPUT_EVENT_KEY_DOWN, k));
        push(input_event_key(INPUT_EVENT_KEY_UP, k));
        if (control) push(input_event_key(INPUT_EVENT_KEY_UP, KEY_LEFT_CONTROL));
        send();
    }
    void type(const std::string &text) {
        texts.push_back(text);
        for (char c : texts.back()) push(input_event_character((u8)c));
        send();
    }
    // Replaces the text of a field of the form: click, select all, type.
    void retype(const char *id, const std::string &text) {
        click(ui_id(id));
        key(KEY_A, true);
        key(KEY_BACKSPACE);
        if (!text.empty()) type(text);
    }
    void open_publish(u32 i) {
        click(ui_idi("More", i));
        ASSERT_TRUE(shown(ui_idi("MorePublish", i)));
        click(ui_idi("MorePublish", i));
        frames(2);
        ASSERT_EQ(b().screen, HUB_SCREEN_PUBLISH);
        ASSERT_TRUE(shown(ui_id("PubPage")));
        // The settings are read by the hub's file thread.
        ASSERT_TRUE(w.frames_until([&] { return !hub_publish_settings_reading(&b()); }));
        frames(1);
    }
    // Save, then the file thread's write of the project file.
    void save() {
        click(ui_id("PubSave"));
        ASSERT_TRUE(w.frames_until([&] { return !hub_publish_settings_saving(&b()); }));
    }
    std::string field(const UITextField &f) {
        FlowString t = ui_text_field_get_text(&f);
        return std::string(t.chars, t.length);
    }
};

TEST_F(PublishPage, PublishShowsProgressThenSuccessWithOutputs) {
    u32 i = start();
    open_publish(i);
    EXPECT_TRUE(shown(ui_id("PubPublish")));
    EXPECT_TRUE(shown(ui_id("PubSettings")));
    BuildGate gate; // the build waits while the panel is looked at
    click(ui_id("PubPublish"));
    ASSERT_TRUE(b().publish.job.running) << b().run_message;
    frames(1);
    EXPECT_TRUE(shown(ui_id("PubProgress")));
    EXPECT_FALSE(shown(ui_id("PubPublish")));
    EXPECT_TRUE(shown(ui_id("PubReadOnly")));
    gate.open();
    ASSERT_TRUE(w.frames_until([&] { return !b().publish.job.running; }));
    frames(2);
    EXPECT_TRUE(shown(ui_id("PubSuccess")));
    const HubPublishResult *r = b().projects[i].publish_result;
    ASSERT_EQ(r->state, 1u);
    ASSERT_EQ(r->output_count, 2u);
    for (u32 k = 0; k < 2; k++) {
        EXPECT_TRUE(shown(ui_idi("PubFile", k))) << k;
        struct stat st;
        ASSERT_EQ(stat((std::string(r->output_folder) + "/" + r->outputs[k].name).c_str(), &st), 0);
        EXPECT_EQ(r->outputs[k].size, (u64)st.st_size);
    }
    EXPECT_TRUE(shown(ui_id("PubReveal")));
    EXPECT_TRUE(shown(ui_id("PubAgain")));
}

TEST_F(PublishPage, FailureShowsItsTextAndRetry) {
    u32 i = start();
    EnvGuard scenario("JXBUILD_SCENARIO", "fail-stage:2:linker said no");
    open_publish(i);
    click(ui_id("PubPublish"));
    ASSERT_TRUE(w.frames_until([&] { return !b().publish.job.running; }));
    frames(2);
    EXPECT_TRUE(shown(ui_id("PubFailed")));
    EXPECT_TRUE(shown(ui_id("PubRetry")));
    EXPECT_STREQ(b().projects[i].publish_result->message, "linker said no");
    // Retry starts it again; the failure gives way to the progress panel.
    BuildGate gate;
    click(ui_id("PubRetry"));
    EXPECT_TRUE(b().publish.job.running);
    frames(1);
    EXPECT_TRUE(shown(ui_id("PubProgress")));
    gate.open();
    ASSERT_TRUE(w.frames_until([&] { return !b().publish.job.running; }));
}

TEST_F(PublishPage, CancelClearsThePanel) {
    u32 i = start();
    EnvGuard scenario("JXBUILD_SCENARIO", "hang");
    open_publish(i);
    click(ui_id("PubPublish"));
    ASSERT_TRUE(b().publish.job.running);
    frames(1);
    click(ui_id("PubCancel"));
    EXPECT_FALSE(b().publish.job.running);
    frames(1);
    EXPECT_FALSE(shown(ui_id("PubProgress")));
    EXPECT_TRUE(shown(ui_id("PubPublish")));
}

// A refused start shows its own message, never one an earlier run left.
TEST_F(PublishPage, RefusedStartShowsItsOwnMessage) {
    u32 i = start();
    open_publish(i);
    hub_copy(b().run_message, "an old message");
    std::string tool = w.engines + "/1.2.0/jxbuild";
    fs::remove(tool);
    click(ui_id("PubPublish"));
    ASSERT_TRUE(w.frames_until([&] { return !b().publish.job.running; }));
    // The toast shows it capitalised.
    EXPECT_STREQ(b().toast, "failed to start jxbuild");
    EXPECT_TRUE(b().toast_error);
    (void)i;
}

TEST_F(PublishPage, PlatformChipsAndThreading) {
    u32 i = start();
    open_publish(i);
    EXPECT_FALSE(shown(ui_id("PubThreading")));
    click(ui_idi("PubPlatform", 1));
    EXPECT_EQ(b().projects[i].publish_target, (u32)HUB_PUBLISH_WEB);
    frames(1);
    EXPECT_TRUE(shown(ui_id("PubThreading")));
    click(ui_idi("PubThread", 1));
    EXPECT_EQ(b().projects[i].multi_thread, 1u);
    click(ui_id("PubThreadHelp"));
    EXPECT_TRUE(s().publish_form.threading_help_open);
    frames(1);
    EXPECT_TRUE(shown(ui_id("PubThreadHelpText")));
    // The registry keeps both choices.
    std::string registry = read_text(b().registry_path);
    EXPECT_NE(registry.find("web"), std::string::npos) << registry;
}

TEST_F(PublishPage, WebWithoutItsModuleIsBlocked) {
    u32 i = start("engine_version 1.2.0\n", {"core"});
    b().projects[i].publish_target = HUB_PUBLISH_WEB;
    open_publish(i);
    HubPublishBlocker B = hub_ui_publish_blocker(&s(), i, HUB_PUBLISH_WEB);
    EXPECT_EQ(B.code, 3);
    EXPECT_STREQ(B.message, "v1.2.0 doesn\xE2\x80\x99t have Web support installed");
    EXPECT_STREQ(B.fix, "Add Web support");
    EXPECT_EQ(B.can_publish, 0);
    EXPECT_TRUE(shown(ui_id("PubFix")));
    click(ui_id("PubPublish"));
    EXPECT_FALSE(b().publish.job.running);
    click(ui_id("PubFix"));
    EXPECT_TRUE(b().install.dialog.open);
}

TEST_F(PublishPage, SettingsValidateAndSaveKeepingOtherLines) {
    u32 i = start("engine_version 1.2.0\npublish\n  product_name \"Orbit Game\"\n  version \"1.0.0\"\n");
    std::string before = read_text(folder + "/jxproject.jxt");
    open_publish(i);
    EXPECT_EQ(field(s().publish_form.version), "1.0.0");
    EXPECT_FALSE(hub_ui_publish_form_dirty(&s()));

    retype("PubVersion", "1.0 beta");
    frames(1);
    HubPublishSettings g;
    hub_ui_publish_form_gather(&s(), &g);
    EXPECT_STREQ(g.version, "1.0 beta");
    EXPECT_STREQ(hub_publish_version_error(g.version), "Version can only use letters A\xE2\x80\x93Z, digits, . - and _");
    save(); // disabled: nothing is written
    EXPECT_EQ(read_text(folder + "/jxproject.jxt"), before);

    // Typing the old value back is no change at all.
    retype("PubVersion", "1.0.0");
    EXPECT_FALSE(hub_ui_publish_form_dirty(&s()));

    retype("PubVersion", "2.1.0-beta_2");
    EXPECT_TRUE(hub_ui_publish_form_dirty(&s()));
    save();
    EXPECT_FALSE(hub_ui_publish_form_dirty(&s()));
    std::string after = read_text(folder + "/jxproject.jxt");
    std::string expected = before;
    expected.replace(expected.find("version \"1.0.0\""), 15, "version \"2.1.0-beta_2\"");
    EXPECT_EQ(after, expected);
}

TEST_F(PublishPage, LeavingWithUnsavedEditsAsksFirst) {
    u32 i = start();
    open_publish(i);
    click(ui_id("PubBack"));
    EXPECT_EQ(b().screen, HUB_SCREEN_PROJECTS); // clean: straight back
    open_publish(i);
    retype("PubName", "Other");
    EXPECT_TRUE(hub_ui_publish_form_dirty(&s()));
    click(ui_id("PubBack"));
    EXPECT_EQ(b().screen, HUB_SCREEN_PUBLISH);
    EXPECT_TRUE(b().confirm.open);
    EXPECT_EQ(b().confirm.kind, HUB_CONFIRM_DISCARD_PUBLISH);
    EXPECT_STREQ(b().confirm.title, "Discard your changes?");
    frames(2);
    click(ui_id("DialogConfirm"));
    EXPECT_EQ(b().screen, HUB_SCREEN_PROJECTS);
    // The edit was dropped: the file still holds no product name.
    EXPECT_EQ(read_text(folder + "/jxproject.jxt").find("Other"), std::string::npos);
}

// Without a GPU device no texture is made; what counts here is which file
// the chooser would read and what it shows.
TEST_F(PublishPage, IconPickedInsideAndOutsideTheProject) {
    u32 i = start();
    open_publish(i);
    std::string outside = w.dir.path + "/elsewhere/Orbit.png";
    struct Case {
        std::string picked;
        std::string icon;
    };
    const Case cases[] = {
        {folder + "/art/icon.png", "art/icon.png"},
        {outside, outside},
        {folder + "x/icon.png", folder + "x/icon.png"},
    };
    for (const Case &c : cases) {
        hub_ui_publish_icon_picked(&s(), c.picked.c_str());
        EXPECT_EQ(std::string(s().publish_form.icon), c.icon) << c.picked;
    }
    (void)i;
}

// The chooser names the icon's folder as the rest of the hub names paths:
// the home folder as "~", so the end of the path is what stays in view.
TEST_F(PublishPage, IconOriginShowsTheHomeFolderAsTilde) {
    EnvGuard home{"HOME", "/home/ada/"};
    struct Case {
        const char *icon;
        const char *origin;
    };
    const Case cases[] = {
        {"", "Tolvar default"},
        {"art/icon.png", "From this project"},
        {"/home/ada/My Icons/game.png", "~/My Icons"},
        {"/home/ada/game.png", "~"},
        {"/home/adabelle/game.png", "/home/adabelle"},
        {"/srv/art/game.png", "/srv/art"},
        {"/game.png", "/"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(hub_ui_publish_icon_origin(c.icon), c.origin) << c.icon;
    }
}

// "Show in folder" opens the output folder through the desktop's opener;
// a folder named by a product name that is no plain file name is neither
// listed nor opened.
TEST_F(PublishPage, ShowInFolderOpensOnlyAPlainOutputFolder) {
    u32 i = start();
    std::string bin = w.dir.path + "/bin", opened = w.dir.path + "/opened.txt";
    write_text(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + opened + "\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    EnvGuard path("PATH", (bin + ":" + getenv("PATH")).c_str());
    open_publish(i);
    click(ui_id("PubPublish"));
    ASSERT_TRUE(w.frames_until([&] { return !b().publish.job.running; }));
    frames(1);
    HubPublishResult *r = b().projects[i].publish_result;
    click(ui_id("PubReveal"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (read_text(opened).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_text(opened), r->output_folder);

    fs::remove(opened);
    std::string bad = std::string(folder) + "/out/linux/publish/..";
    hub_copy(r->output_folder, bad.c_str());
    frames(1);
    EXPECT_FALSE(shown(ui_idi("PubFile", 0)));
    click(ui_id("PubReveal"));
    EXPECT_STREQ(b().toast, "Failed to open the folder");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(opened));

    const char *cases[][2] = {
        {"/p/out/linux/publish/Orbit", "1"}, {"/p/out/linux/publish/.", "0"},  {"/p/out/linux/publish/", "0"},
        {"/p/out/linux/publish/a/b", "0"},   {"/p/out/linux/publish/..", "0"}, {"", "0"},
    };
    for (auto &c : cases) EXPECT_EQ(hub_ui_publish_output_folder_ok(c[0]), c[1][0] == '1') << c[0];
}

// Bundle ID and notarization profile are not shown for this host's targets:
// a value in the file the form could not write never blocks saving the rest.
TEST_F(PublishPage, HiddenFieldsNeverBlockASave) {
    u32 i = start("macos_bundle_id \"com\tbad\"\nengine_version 1.2.0\n");
    std::string before = read_text(folder + "/jxproject.jxt");
    open_publish(i);
    EXPECT_FALSE(shown(ui_id("PubBundle")));
    retype("PubName", "Rocket");
    save();
    EXPECT_FALSE(hub_ui_publish_form_dirty(&s()));
    std::string after = read_text(folder + "/jxproject.jxt");
    EXPECT_NE(after.find("macos_bundle_id \"com\tbad\"\n"), std::string::npos) << after;
    EXPECT_NE(after.find("  product_name \"Rocket\"\n"), std::string::npos) << after;
    EXPECT_EQ(b().toast[0], 0) << b().toast;
}

// The preview reads only a regular file of a sane size: a FIFO would hold
// the picture thread and a huge file would fill memory. Neither holds the
// frame; the huge one is named in the log and marks the field.
TEST_F(PublishPage, IconPreviewRefusesHugeFilesAndFifos) {
    u32 i = start();
    open_publish(i);
    std::string huge = folder + "/huge.png", fifo = folder + "/pipe.png";
    { std::ofstream(huge, std::ios::binary); }
    fs::resize_file(huge, (64ull << 20) + 1);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &path : {huge, fifo}) {
        LogSince log;
        hub_ui_publish_icon_picked(&s(), path.c_str());
        auto t0 = std::chrono::steady_clock::now();
        frames(2);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        HubPublishForm &f = s().publish_form;
        ASSERT_TRUE(w.frames_until([&] { return f.icon_load == nullptr && cstr_equal(f.icon_preview_path, f.icon); }));
        EXPECT_EQ(s().publish_form.icon_preview.id, 0u) << path;
        EXPECT_EQ(log.has("publish icon not shown: " + path + " is 67108865 bytes"), path == huge) << log.text();
        EXPECT_FALSE(log.has("os_read_file")) << path;
        EXPECT_EQ(s().publish_form.icon_too_large, path == huge ? 1u : 0u) << path;
    }
}

// An icon wider or taller than 4096 pixels is refused by its header, off the
// frame: the WARN names the file and its size and the field says the picture
// is too large. A 16384 x 16384 one, a file of a few MB, is never decoded.
TEST_F(PublishPage, AnIconAboveTheLimitIsRefusedByItsHeader) {
    u32 i = start();
    open_publish(i);
    struct Case {
        u32 width, height;
        bool refused;
    };
    const Case cases[] = {{16384, 16384, true}, {4097, 16, true}, {4096, 4096, false}, {16, 16, false}};
    for (const Case &c : cases) {
        std::string path = folder + "/icon-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
        SCOPED_TRACE(path);
        write_text(path, solid_png(c.width, c.height, 40, 200, 90));
        LogSince log;
        hub_ui_publish_icon_picked(&s(), path.c_str());
        HubPublishForm &f = s().publish_form;
        ASSERT_TRUE(w.frames_until([&] { return f.icon_load == nullptr && cstr_equal(f.icon_preview_path, f.icon); }));
        EXPECT_EQ(s().publish_form.icon_too_large, c.refused ? 1u : 0u);
        std::string line = log.line_with("publish icon not shown: " + path);
        EXPECT_EQ(!line.empty(), c.refused) << log.text();
        if (c.refused) {
            EXPECT_NE(line.find("WARN"), std::string::npos) << line;
            EXPECT_NE(line.find(std::to_string(c.width) + " x " + std::to_string(c.height) + " pixels"),
                      std::string::npos) << line;
        }
    }
    // "Use default" clears the refusal with the icon.
    hub_ui_publish_icon_picked(&s(), (folder + "/icon-16384x16384.png").c_str());
    ASSERT_TRUE(w.frames_until([&] { return s().publish_form.icon_too_large == 1u; }));
    s().publish_form.icon[0] = 0;
    frames(2);
    EXPECT_EQ(s().publish_form.icon_too_large, 0u);
}

} // namespace
