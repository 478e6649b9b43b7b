// The frame loop never waits on the disk: across frames at rest, while the
// project list scrolls, on the New Project page through its periodic look
// at the engine's templates and while a web run waits for its address, nor
// for what the user does (a run, its output and its end, the Publish page
// and a publish, the New Project page's gestures, Report a problem, the
// Engine Versions page's installs and removals), no thread of the
// frame (the host's or a lane) makes a file call under the data folder or
// the projects' folders. What the hub needs from them is looked at, and
// what it writes there written, by threads of its own.
#include <mutex>

#include "lib/thread_context.h"
#include "os/os_files.h"
#include "projects_ui_test_util.h"

using namespace projects_ui;

namespace {

// What the hook and the tests share. File calls arrive from several threads, so note_call and
// take_calls both hold the lock while they touch `seen`. An empty `under` records nothing, so a
// test has to set it before its watch can find anything. Repeated paths are kept, in the order
// they came.
struct FrameCalls {
    std::mutex lock;
    std::string under;
    std::vector<std::string> seen;
};
// Global because the hook is handed a path and nothing else: the prefix it compares with and the
// list it fills have to be reachable without an argument. It outlives a single test, so each test
// sets `under` for its own temporary folder.
FrameCalls g_calls;

// A thread counts when it has a context and the slot table's entry for its slot number is that
// very context. The number alone would not do: a context whose slot leads to a different one is
// not a frame's. A thread without a context is ruled out before its slot is asked for.
bool on_a_frame_thread() {
    ThreadContext *ctx = tctx_current();
    return ctx && tctx_slot(tctx_current_slot()) == ctx;
}

// Runs on the thread that makes the file call. Threads of the hub's own leave before the lock, so
// their work under the same folders is neither recorded nor held up by a test draining the list.
void note_call(const char *path) {
    if (!on_a_frame_thread()) return;

    std::lock_guard<std::mutex> hold(g_calls.lock);
    // Searching backwards from position 0 can match nowhere but at the start, so this asks whether
    // the path begins with `under`. With "/tmp/x" watched, "/tmp/x/projects/p1/jxproject.jxt" is
    // recorded and "/usr/lib/a" is not.
    if (!g_calls.under.empty() && std::string(path).rfind(g_calls.under, 0) == 0) g_calls.seen.push_back(path);
}

// Hands over what was recorded and leaves an empty list in one step under the lock, so a call made
// meanwhile lands either in this result or in the next one, never in both and never lost.
std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> hold(g_calls.lock);
    return std::exchange(g_calls.seen, {});
}

std::string joined(const std::vector<std::string> &paths) {
    std::string out;
    // Each path brings its own line break in front, so the list can follow the colon of a failure
    // message directly; no paths give an empty string.
    for (const std::string &p : paths) out += "\n  " + p;
    return out;
}

// Frames for `seconds` of the wall clock: long enough for every periodic
// look the hub takes at its folders to come round.
void frames_for(HubDriver *d, double seconds) {
    // A steady clock, so a change of the system's time neither shortens nor stretches the wait.
    // The deadline is the sole condition, which is why the result of the run is not looked at.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    drv_run_until(d, [&] { return std::chrono::steady_clock::now() >= until; });
}

} // namespace

// Builds a list with previews and a crash to show, installs the watch once all that has settled,
// then runs the steps in order. The record is drained after each step, so a failure names the step
// that made the call. Steps lean on earlier ones for the pointer and the page.
DRV_TEST(FrameFileCalls, NoneAtRestNorWhileScrolling) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    for (u32 i = 0; i < 14; i++) names.push_back("p" + std::to_string(i + 1));
    add_projects(d, names);
    // Takes indices 0, 3, 6, 9 and 12, so p1, p4, p7, p10 and p13 get a preview and the other nine
    // do not: the scrolling passes cards of both kinds.
    for (u32 i = 0; i < 14; i += 3)
        ASSERT_TRUE(drv_write_solid_png(fs::path(drv_data_root(d)).parent_path().parent_path().string() +
                                            "/projects/" + names[i] + "/preview.png",
                                        96, 60, 40, 200, 90));
    // A crash the inbox has to find, and the folders it watches.
    hub_test::write_text(drv_data_root(d) + "/crashes/sent/c1.jxcrash", "app_kind studio\n");
    // The crash has to be found and showing before the watch starts, so the "at rest" step sees
    // the inbox's repeated looks and not its first find.
    ASSERT_TRUE(wait_for(d, [&] { return drv_backend(d)->crash.showing != 0; }));
    drv_frame(d, 4);

    // Two levels above the data root is the temporary folder that make_project also puts its
    // "projects" folder in, so this one prefix covers the hub's data and the projects. It is set
    // before the hook goes in, as an empty prefix would record nothing.
    g_calls.under = fs::path(drv_data_root(d)).parent_path().parent_path().string();
    os_files_test_watch(note_call);
    struct Step {
        const char *what;
        std::function<void()> run;
    };
    DrvBox card;
    HubBackend *b = drv_backend(d);
    HubTemplateState *t = &b->templates;
    // The web run's page is "opened" by a stand-in.
    TempDir bin;
    hub_test::write_text(bin.path + "/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin.path + "/xdg-open", fs::perms::owner_all);
    EnvGuard path("PATH", (bin.path + ":" + getenv("PATH")).c_str());
    const Step steps[] = {
        {"at rest", [&] { frames_for(d, 2.5); }},
        {"scrolling down",
         [&] {
             ASSERT_TRUE(drv_box(d, "Card", 2, &card));
             // The scroll goes to what lies under the pointer, so it is put on a card first. The
             // box is asked for here, after the frames at rest, so it is the card's place in the
             // current layout.
             drv_move(d, card.cx(), card.cy());
             for (int i = 0; i < 6; i++) {
                 drv_queue_scroll(d, -1);
                 drv_frame(d, 2);
             }
         }},
        {"scrolling up",
         [&] {
             // The pointer is still where the step before left it, over the list; six notches up
             // answer the six down.
             for (int i = 0; i < 6; i++) {
                 drv_queue_scroll(d, 1);
                 drv_frame(d, 2);
             }
         }},
        {"at rest after", [&] { frames_for(d, 2.5); }},
        {"on the New Project page through a second look at its templates",
         [&] {
             b->screen = HUB_SCREEN_NEW_PROJECT;
             // The first look has to be over before its time is read. Were it still in flight, its
             // own end could pass for the second look that the rest of the step waits for.
             ASSERT_TRUE(wait_for(d, [&] { return t->scanned && !t->look && t->cache_loaded; }));
             u64 first = t->scanned_at;
             // As 30 s later: the templates, the catalog and the previews again.
             t->scanned_at = 0;
             t->fetch_started = 0;
             t->preview_attempt = 0;
             // Zeroing scanned_at makes a look due but cannot satisfy this by itself: 0 is not
             // above `first`, so a new look has to stamp a later time, and it has to have ended as
             // well.
             ASSERT_TRUE(wait_for(d, [&] { return t->scanned_at > first && !t->look; }));
             frames_for(d, 1.0);
             b->screen = HUB_SCREEN_PROJECTS;
         }},
        {"a web run waiting for its address",
         [&] {
             u32 i = project_index(d, names[0]);
             hub_copy(b->projects[i].run_target, "wasm");
             ASSERT_TRUE(hub_projects_run(b, i));
             // The run stays up until its address is found, so the whole of the waiting falls
             // inside the watch; it is stopped afterwards so that no server is left running.
             ASSERT_TRUE(wait_for(d, [&] { return b->projects[i].serve_found == 1; }));
             hub_projects_stop(b, i);
         }},
    };
    // A failed ASSERT inside a step returns from that step's function alone. The loop still drains
    // and checks its calls and goes on to the next step, which may then fail for want of what this
    // one should have left.
    for (const Step &s : steps) {
        s.run();
        std::vector<std::string> calls = take_calls();
        EXPECT_TRUE(calls.empty()) << s.what << ": the frame made file calls:" << joined(calls);
    }
    os_files_test_watch(nullptr);
}

namespace {

// The index in the template list, which is also the index the page's buttons are clicked by. Cards
// without a name are passed over, the first match wins, and ~0u means there is none.
u32 card_of(HubBackend *b, const char *name) {
    HubTemplateState *t = &b->templates;
    for (u32 c = 0; c < t->card_count; c++)
        if (t->cards[c].name && std::string(t->cards[c].name) == name) return c;
    return ~0u;
}

u32 card_state(HubBackend *b, const char *name) {
    u32 c = card_of(b, name);
    // A card that is not listed yet gives ~0u instead of a read past the list, so a wait for a
    // state can simply go on until the catalog has brought the card.
    return c == ~0u ? ~0u : b->templates.cards[c].state;
}

// Frames until the page shows `text`, with every file call under `slow`
// taking a while meanwhile: what waits on the disk says so.
bool shows_while_slow(HubDriver *d, const std::string &slow, const char *text, const std::function<void()> &gesture) {
    // The slowness is in place before the gesture, so the first file call the gesture leads to is
    // already held back. Without it the work could end between two frames and the text would never
    // be laid out.
    os_files_test_set_slow(slow.c_str(), 400);
    gesture();
    bool shown = wait_for(d, [&] { return text_command(d, text) != nullptr; });
    // Lifted whether the text was seen or the wait ran out, so the rest of the step runs at full
    // speed. A failed ASSERT in the gesture leaves just the gesture and still gets here.
    os_files_test_set_slow(nullptr, 0);
    return shown;
}

} // namespace

// What the user does makes no file call on the frame either: each gesture
// is watched from the click until what it asked for has landed, and what
// waits on the disk says so on the page meanwhile.
DRV_TEST(FrameFileCalls, NoneForWhatTheUserDoes) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    HubBackend *b = drv_backend(d);
    // Two projects, because the web step changes its project's run target: "run-me" keeps its own
    // for the steps that run, publish and report it.
    add_projects(d, {"run-me", "web-me"});
    add_module(drv_data_root(d), "1.3.0", "wasm");
    std::string tmp = fs::path(drv_data_root(d)).parent_path().parent_path().string();
    std::string engines = drv_data_root(d) + "/engines";
    // Made on disk but not registered, and before the watch starts: the "Add Existing" step is
    // what brings it into the list.
    std::string later = make_project(d, "added-later");
    // The browser and the folder picker are stand-ins.
    TempDir bin;
    hub_test::write_text(bin.path + "/xdg-open", "#!/bin/sh\nexit 0\n");
    hub_test::write_text(bin.path + "/zenity", "#!/bin/sh\nprintf '%s\\n' \"$PICK\"\n");
    for (const char *tool : {"/xdg-open", "/zenity"}) fs::permissions(bin.path + tool, fs::perms::owner_all);
    EnvGuard path("PATH", (bin.path + ":" + getenv("PATH")).c_str());
    EnvGuard pick("PICK", later.c_str());
    // A run's log holds the tool's output once it is written.
    auto log_holds = [&](u32 i, const char *text) {
        // Read afresh on each call: the path is empty until the run has a log, and an empty one
        // counts as "not yet" instead of being opened.
        const char *log = b->projects[i].log_path;
        return log[0] && hub_test::read_text(log).find(text) != std::string::npos;
    };
    auto arena_downloading = [&] {
        // Asks for a job with bytes already received, so the Cancel that follows meets a transfer
        // under way and not one still being set up.
        HubTemplateDownload *s = hub_templates_slot_lookup(&b->templates, "1.3.0", "arena");
        return s && s->job && s->bytes_done > 0;
    };

    g_calls.under = tmp;
    os_files_test_watch(note_call);
    struct Step {
        const char *what;
        std::function<void()> prepare; // not watched
        std::function<void()> run;
    };
    const Step steps[] = {
        {"Run, the output and Stop", [] {},
         [&] {
             // Steps look the index up by name each time instead of keeping it, since the list
             // gains projects as they go.
             u32 i = project_index(d, "run-me");
             EXPECT_TRUE(shows_while_slow(d, tmp + "/projects/run-me", "Starting…",
                                          [&] { ASSERT_TRUE(drv_click(d, "Run", i)); }));
             ASSERT_TRUE(wait_for(d, [&] { return log_holds(i, "shows its first frame"); }));
             hub_projects_stop(b, i);
             frames_for(d, 0.5);
         }},
        {"a run that ends by itself", [] {},
         [&] {
             // Set for this step alone, so later runs do not fail. The failed run leaves its panel
             // up, which is why later preparations clear run_active before they click on a page.
             EnvGuard scenario("JXBUILD_SCENARIO", "fail-stage:2:the compiler choked");
             u32 i = project_index(d, "run-me");
             hub_projects_launch(b, i);
             ASSERT_TRUE(run_started(d, &b->projects[i]));
             ASSERT_TRUE(wait_for(d, [&] { return !b->projects[i].running; }));
             frames_for(d, 0.5);
         }},
        {"a web run", [] {},
         [&] {
             u32 i = project_index(d, "web-me");
             hub_copy(b->projects[i].run_target, "wasm");
             hub_projects_launch(b, i);
             ASSERT_TRUE(run_started(d, &b->projects[i]));
             ASSERT_TRUE(wait_for(d, [&] { return b->projects[i].serve_found == 1; }));
             hub_projects_stop(b, i);
         }},
        {"Show full log", [] {},
         [&] {
             ASSERT_TRUE(hub_projects_open_log(b, project_index(d, "run-me")));
             ASSERT_TRUE(wait_for(d, [&] {
                 // Looks at all the launch slots, not just the log's: the wait ends when none has
                 // a process or a pending look left, so the whole life of the opened program falls
                 // under the watch.
                 for (const HubLaunchWatch &w : b->launches)
                     if (w.pid || w.kind_look) return false;
                 return true;
             }));
         }},
        {"Open in Terminal", [] {},
         [&] {
             u32 i = project_index(d, "run-me");
             // The terminal is the same script that exits at once, so nothing opens on the screen
             // and the launch still goes its full way.
             EnvGuard terminal("TERMINAL", (bin.path + "/xdg-open").c_str());
             ASSERT_TRUE(hub_projects_run_in_terminal(b, i));
             ASSERT_TRUE(wait_for(d, [&] { return !b->projects[i].terminal_check; }));
             frames_for(d, 0.3);
         }},
        {"Switch the engine", [] {},
         [&] {
             u32 i = project_index(d, "run-me");
             // The project is already pinned to 1.3.0, the one engine installed at this point; the
             // command runs all the same, and its file work is what the step is after.
             ASSERT_TRUE(hub_projects_use_engine(b, i, "1.3.0"));
             ASSERT_TRUE(wait_for(d, [&] { return !hub_projects_engine_command_busy(b); }));
             EXPECT_TRUE(drv_toast_seen(d, "switched to v1.3.0")) << b->toast;
             frames_for(d, 0.3);
         }},
        {"Add Existing", [] {},
         [&] {
             EXPECT_TRUE(shows_while_slow(d, later, "Adding…", [&] { ASSERT_TRUE(drv_click(d, "AddExisting")); }));
             ASSERT_TRUE(wait_for(d, [&] { return project_index(d, "added-later") != ~0u; }));
             EXPECT_TRUE(drv_toast_seen(d, "project added")) << b->toast;
             frames_for(d, 0.5);
         }},
        {"Open the Publish page",
         [&] {
             b->screen = HUB_SCREEN_PROJECTS;
             // The failed run's build panel would lie over the page's buttons.
             b->projects[project_index(d, "run-me")].run_active = 0;
             ASSERT_TRUE(wait_for(d, [&] { return b->toast[0] == 0 && drv_has(d, "More", project_index(d, "run-me")); }));
             drv_frame(d, 4);
         },
         [&] {
             u32 i = project_index(d, "run-me");
             EXPECT_TRUE(shows_while_slow(d, tmp + "/projects/run-me", "Reading the settings from jxproject.jxt…", [&] {
                 ASSERT_TRUE(drv_click(d, "More", i));
                 // The menu has to be laid out before its Publish entry has a box to click.
                 drv_frame(d, 2);
                 ASSERT_TRUE(drv_click(d, "MorePublish", i));
             }));
             ASSERT_TRUE(wait_for(d, [&] { return !hub_publish_settings_reading(b) && b->publish.signing.settings_loaded; }));
             frames_for(d, 0.3);
         }},
        {"Save on the Publish page",
         [&] {
             ui_text_field_set_text(&drv_hub(d)->publish_form.product_name, "Saved Here", 10);
             ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "PubSave"); }));
             drv_frame(d, 2);
         },
         [&] {
             EXPECT_TRUE(shows_while_slow(d, tmp + "/projects/run-me", "Saving…", [&] { ASSERT_TRUE(drv_click(d, "PubSave")); }));
             ASSERT_TRUE(wait_for(d, [&] { return !hub_publish_settings_saving(b); }));
             EXPECT_STREQ(b->publish.signing.saved.product_name, "Saved Here");
             frames_for(d, 0.3);
         }},
        {"Publish, its outputs and Show in folder", [&] { drv_frame(d, 2); },
         [&] {
             u32 i = project_index(d, "run-me");
             ASSERT_TRUE(drv_click(d, "PubPublish"));
             ASSERT_TRUE(wait_for(d, [&] { return !b->publish.job.running; }));
             const HubPublishResult *r = b->projects[i].publish_result;
             ASSERT_TRUE(r && r->state == 1u);
             EXPECT_EQ(r->output_count, 2u);
             // The name saved by the step before, so the publish used the settings as they were
             // written to the project; this step cannot stand without that one.
             EXPECT_STREQ(r->outputs[0].name, "Saved Here");
             ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "PubReveal"); }));
             ASSERT_TRUE(drv_click(d, "PubReveal"));
             ASSERT_TRUE(wait_for(d, [&] { return !hub_open_folder_starting(b, r->output_folder); }));
             frames_for(d, 0.3);
         }},
        {"Ask an AI tool: the terminal opened in the project's folder",
         [&] {
             hub_test::write_text(bin.path + "/claude", "#!/bin/sh\nexit 0\n");
             fs::permissions(bin.path + "/claude", fs::perms::owner_all);
             b->agents.detection_done = 0;
             hub_tools_detect_all(b);
         },
         [&] {
             EnvGuard terminal("TERMINAL", (bin.path + "/xdg-open").c_str());
             u32 i = project_index(d, "run-me");
             hub_picker_open(b, HUB_PICKER_AGENTS, "Ask an AI tool", "run-me", i);
             hub_tools_open(b, 0);
             ASSERT_TRUE(wait_for(d, [&] { return std::string(b->projects[i].agent) == "claude"; }));
             frames_for(d, 0.3);
         }},
        {"Report a problem: its opening and Send",
         [&] {
             hub_test::write_text(drv_data_root(d) + "/crashes/last.jxcrash", "jxcrash 1\nid c0ffee\n");
             g_calls.under = tmp; // the data folder and the projects
         },
         [&] {
             HubReportState *r = &b->report;
             hub_report_open(b, (i32)project_index(d, "run-me"), nullptr);
             ASSERT_TRUE(wait_for(d, [&] { return !r->look && !r->probe_running; }));
             EXPECT_TRUE(r->crash_attached);
             const char text[] = "The page stays empty.";
             // The size of the array counts the terminating null, so one is taken off: 21
             // characters are sent, not 22.
             hub_report_send(b, text, sizeof text - 1, {1180, 772, 100});
             // Sending has to be still under way when the call returns; had it ended here, the
             // work would have been done on the calling thread.
             ASSERT_EQ(r->state, HUB_REPORT_SENDING);
             ASSERT_TRUE(wait_for(d, [&] { return r->state != HUB_REPORT_SENDING; }));
             // Either end is accepted, as the step is about the file calls and not about whether
             // the service took the report.
             EXPECT_TRUE(r->state == HUB_REPORT_SAVED || r->state == HUB_REPORT_SENT) << r->state;
             hub_report_close(b);
             frames_for(d, 0.3);
         }},
        {"Browse on the New Project page",
         [&] {
             b->screen = HUB_SCREEN_NEW_PROJECT;
             hub_copy(drv_hub(d)->project_location, (tmp + "/projects").c_str());
             ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "NpBrowse"); }));
             drv_frame(d, 4);
         },
         [&] {
             std::string chosen = tmp + "/projects/chosen";
             EnvGuard answer("PICK", chosen.c_str());
             EXPECT_TRUE(shows_while_slow(d, tmp + "/projects", "Choosing…", [&] { ASSERT_TRUE(drv_click(d, "NpBrowse")); }));
             // Later steps leave this location alone. It still lies under the "projects" folder
             // that the Create step slows down.
             ASSERT_TRUE(wait_for(d, [&] { return chosen == drv_hub(d)->project_location; }));
         }},
        {"Download on a template",
         [&] {
             ASSERT_TRUE(wait_for(d, [&] { return card_state(b, "platformer") == HUB_CARD_AVAILABLE; }));
             drv_frame(d, 4);
         },
         [&] {
             ASSERT_TRUE(drv_click(d, "NpTplDownload", card_of(b, "platformer")));
             ASSERT_TRUE(wait_for(d, [&] { return card_state(b, "platformer") == HUB_CARD_DOWNLOADED; }));
         }},
        {"Delete on a downloaded template", [&] { drv_frame(d, 4); },
         [&] {
             EXPECT_TRUE(shows_while_slow(d, engines, "Deleting…", [&] {
                 ASSERT_TRUE(drv_click(d, "NpTplDelete", card_of(b, "platformer")));
             }));
             ASSERT_TRUE(wait_for(d, [&] { return card_state(b, "platformer") == HUB_CARD_AVAILABLE; }));
             EXPECT_TRUE(drv_toast_seen(d, "Deleted the Platformer template")) << b->toast;
         }},
        {"Cancel on a template download",
         [&] {
             // The fault goes in before the download starts, so the transfer stalls part way and
             // cannot finish before Cancel is clicked. The empty list at the end of the step takes
             // it away again.
             ASSERT_TRUE(drv_test::service_faults(R"([{"path":"/packs/*/templates/arena*","hold":true,"stall_after":100}])"));
             hub_templates_download_start(b, card_of(b, "arena"));
             ASSERT_TRUE(wait_for(d, arena_downloading));
             drv_frame(d, 4);
         },
         [&] {
             ASSERT_TRUE(drv_click(d, "NpTplCancel", card_of(b, "arena")));
             ASSERT_TRUE(wait_for(d, [&] { return card_state(b, "arena") == HUB_CARD_AVAILABLE; }));
             // The look after the cancel finds the staging folder moved aside.
             frames_for(d, 0.5);
             EXPECT_TRUE(drv_test::service_faults("[]"));
         }},
        {"Create on the New Project page",
         [&] {
             ui_text_field_set_text(&drv_hub(d)->new_project_name, "made-here", 9);
             hub_copy(b->form.template_name, "starter");
             // The failed run's build panel and the last row's toast would
             // lie over the button.
             b->projects[project_index(d, "run-me")].run_active = 0;
             ASSERT_TRUE(wait_for(d, [&] { return b->toast[0] == 0; }));
             drv_frame(d, 4);
             // Checked before the click, so a form that is not ready fails here by name and not
             // later as a project that never appears.
             ASSERT_TRUE(hub_projects_can_create(b));
         },
         [&] {
             EXPECT_TRUE(shows_while_slow(d, tmp + "/projects", "Creating…", [&] { ASSERT_TRUE(drv_click(d, "NpCreate")); }));
             // Both are needed: the project being listed does not by itself say that the creating
             // job has ended.
             ASSERT_TRUE(wait_for(d, [&] { return project_index(d, "made-here") != ~0u && !b->create.running; }));
             EXPECT_TRUE(drv_toast_seen(d, "created made-here")) << b->toast;
             frames_for(d, 0.5);
         }},
        {"Engine Versions: install, add and remove a module, uninstall",
         [&] {
             b->screen = HUB_SCREEN_ENGINE_VERSIONS;
             // The release list arrives on its own time, and the install below passes the found
             // release straight on, so it has to be there first.
             ASSERT_TRUE(wait_for(d, [&] { return hub_engines_release_find(b, "1.2.0", 0) != nullptr; }));
             ASSERT_TRUE(wait_for(d, [&] { return !b->toolchain.check_running; }));
         },
         [&] {
             // The toast is read as the work ends: the build-tools check
             // that follows can outlast it on a slow machine.
             auto ends = [&] {
                 // An install and a module's removal are tracked apart, so all three have to be
                 // clear. It is true for a failed end as well; the toast and the installed check
                 // that follow tell which it was.
                 return wait_for(d, [&] {
                     return !hub_engines_install_busy(b) && b->install.job.state != HUB_INSTALL_RUNNING &&
                            !b->install.module_removal;
                 });
             };
             auto settles = [&] { return ends() && wait_for(d, [&] { return !b->toolchain.check_running; }); };
             // Looked up again after each opening of the dialog instead of being kept, because the
             // pointer goes into rows that the dialog fills anew. Null when the engine offers no
             // such module.
             auto linux_row = [&]() -> HubModuleRow * {
                 HubModulesDialog *dialog = &b->install.dialog;
                 for (u32 i = 0; i < dialog->row_count; i++)
                     if (std::string(dialog->rows[i].name) == "linux") return &dialog->rows[i];
                 return nullptr;
             };
             hub_engines_install_required(b, hub_engines_release_find(b, "1.2.0", 0), 0);
             ASSERT_TRUE(settles());
             ASSERT_TRUE(hub_engines_is_installed(b, "1.2.0")) << b->toast;
             hub_engines_install_module(b, "1.2.0", 0, 0);
             ASSERT_NE(linux_row(), nullptr);
             linux_row()->ticked = 1;
             // Adding a module starts from this call, whereas taking one away, further down, also
             // needs its confirmation applied before anything runs.
             ASSERT_EQ(hub_engines_modules_remove_confirm(b), 2u);
             ASSERT_TRUE(ends());
             EXPECT_TRUE(drv_toast_seen(d, "linux added to v1.2.0")) << b->toast;
             ASSERT_TRUE(settles());
             hub_engines_install_module(b, "1.2.0", 0, 0);
             ASSERT_NE(linux_row(), nullptr);
             linux_row()->ticked = 0;
             ASSERT_EQ(hub_engines_modules_remove_confirm(b), 2u);
             hub_confirm_apply(b);
             ASSERT_TRUE(ends());
             EXPECT_TRUE(drv_toast_seen(d, "linux removed from v1.2.0")) << b->toast;
             ASSERT_TRUE(settles());
             // Asks for the confirmation directly and applies it, as pressing the button in it
             // would; the version travels with the request, so the list need not be clicked.
             hub_confirm_request(b, "Uninstall", "", "Uninstall", 1, HUB_CONFIRM_UNINSTALL_ENGINE, -1, "1.2.0");
             hub_confirm_apply(b);
             ASSERT_TRUE(wait_for(d, [&] {
                 for (const HubEngineRemoval &r : b->engines.removals)
                     if (r.job) return false;
                 return true;
             }));
             EXPECT_TRUE(drv_toast_seen(d, "v1.2.0 uninstalled")) << b->toast;
             EXPECT_FALSE(hub_engines_is_installed(b, "1.2.0"));
             frames_for(d, 0.3);
         }},
    };
    for (const Step &s : steps) {
        s.prepare();
        // The hook stays in during the preparation too; what it recorded there is thrown away
        // here. Forgetting the toasts likewise keeps an earlier step's message from passing for
        // this one's.
        take_calls();
        drv_toasts_forget(d);
        s.run();
        std::vector<std::string> calls = take_calls();
        EXPECT_TRUE(calls.empty()) << s.what << ": the frame made file calls:" << joined(calls);
    }
    os_files_test_watch(nullptr);
}
