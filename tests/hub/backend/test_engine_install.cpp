// Engine versions end to end against the stand-in web service, driven frame
// by frame: both release catalogs, release rows, installs through download
// tickets and the store's job, module adds, failures, retry and cancel, and
// the build-tools check that follows an install.
#include "hub/hub_service_util.h"

namespace hub_test {

struct EngineInstall : ServiceTest {
    HubCatalogs &cat() { return b().catalogs; }
    HubInstallJob &job() { return b().install.job; }

    void start_on_versions_page() {
        w.start();
        w.enter_main();
        w.frame();
        b().screen = HUB_SCREEN_ENGINE_VERSIONS;
    }
    bool catalogs_settled() {
        return frames_until([&] { return !cat().binary_fetch && !cat().source_fetch && (cat().binary || cat().binary_failed) &&
                                         (cat().source || cat().source_failed); });
    }
    // The periodic refetch, as if 30 s had passed.
    void refetch() {
        cat().last_refetch_ns = 0;
        w.frame();
    }
    bool install_settles() {
        return frames_until([&] { return !hub_engines_install_busy(&b()) && job().state != HUB_INSTALL_RUNNING; });
    }
    // A confirmed removal of modules runs on a thread of its own.
    bool removal_settles() { return frames_until([&] { return !b().install.module_removal; }); }
    std::string rows() {
        std::string out;
        for (u32 i = 0; i < cat().row_count; i++)
            out += std::string(cat().rows[i].version) + (cat().rows[i].edition ? "/source " : "/binary ");
        return out;
    }
    HubModuleRow *module_row(const char *name) {
        HubModulesDialog &d = b().install.dialog;
        for (u32 i = 0; i < d.row_count; i++)
            if (std::string(d.rows[i].name) == name) return &d.rows[i];
        return nullptr;
    }
    // The engine's module text with its names sorted: the store lists
    // components in folder order.
    std::string module_text(const std::string &folder) {
        ScratchArena scratch;
        for (u32 i = 0; i < b().engines.list.count; i++) {
            if (folder != hub_engines_folder_name(&b(), i, scratch.alloc())) continue;
            std::vector<std::string> names;
            std::stringstream ss(b().engines.module_texts[i]);
            for (std::string n; std::getline(ss, n, '+');) names.push_back(n);
            std::sort(names.begin(), names.end());
            std::string out;
            for (const std::string &n : names) out += (out.empty() ? "" : "+") + n;
            return out;
        }
        return "(not installed)";
    }
    void install_required(const char *version, u32 edition = 0) {
        const JxRelease *r = hub_engines_release_find(&b(), version, edition);
        ASSERT_NE(r, nullptr) << version;
        hub_engines_install_required(&b(), r, edition);
        ASSERT_TRUE(install_settles());
    }
    void add_modules(const char *version, std::vector<const char *> names, u32 edition = 0) {
        hub_engines_install_module(&b(), version, 0, edition);
        for (const char *n : names) {
            HubModuleRow *row = module_row(n);
            ASSERT_NE(row, nullptr) << n;
            row->ticked = 1;
        }
        ASSERT_EQ(hub_engines_modules_remove_confirm(&b()), 2u);
    }
};

TEST_F(EngineInstall, BothCatalogsGiveRowsOfWhatIsNotInstalled) {
    w.add_engine("1.2.0");
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    ASSERT_NE(cat().binary, nullptr);
    ASSERT_NE(cat().source, nullptr);
    // The installed binary 1.2.0 is still offered as source; the Windows
    // release never is; equal build times keep binary before source.
    EXPECT_EQ(rows(), "1.3.0/binary 1.3.0/source 1.2.0/source ");
    EXPECT_GT(cat().rows[0].required_bytes, 0u);
    EXPECT_GT(cat().rows[1].required_bytes, 0u);
    EXPECT_EQ(hub_engines_release_find(&b(), "1.3.0", 0), cat().rows[0].release);
    EXPECT_EQ(hub_engines_release_find(&b(), "1.4.0", 0), nullptr);

    // A tampered refetch keeps the held catalog; the page still works.
    JxReleasesManifest *held = cat().binary;
    ASSERT_TRUE(ws->faults(R"([{"path":"/releases.jxt","corrupt":true}])"));
    refetch();
    ASSERT_TRUE(catalogs_settled());
    EXPECT_EQ(cat().binary, held);
    EXPECT_EQ(cat().binary_failed, 1u);
    EXPECT_EQ(rows(), "1.3.0/binary 1.3.0/source 1.2.0/source ");
}

TEST_F(EngineInstall, ATamperedCatalogIsRefusedAndRetriedOnReentry) {
    ASSERT_TRUE(ws->faults(R"([{"path":"/releases.jxt","corrupt":true}])"));
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    EXPECT_EQ(cat().binary, nullptr);
    EXPECT_EQ(cat().binary_failed, 1u);
    EXPECT_EQ(rows(), "1.3.0/source 1.2.0/source ");
    // Installing from the source catalog still works meanwhile.
    install_required("1.2.0", 1);
    EXPECT_TRUE(saw_toast("v1.2.0 installed"));
    EXPECT_STREQ(b().default_version, "1.2.0-source");
    EXPECT_EQ(rows(), "1.3.0/source ");

    ASSERT_TRUE(ws->faults("[]"));
    b().screen = HUB_SCREEN_PROJECTS;
    w.frame();
    b().screen = HUB_SCREEN_ENGINE_VERSIONS;
    w.frame();
    ASSERT_TRUE(catalogs_settled());
    EXPECT_NE(cat().binary, nullptr);
    EXPECT_EQ(rows(), "1.3.0/binary 1.3.0/source 1.2.0/binary ");
}

TEST_F(EngineInstall, ANewInstallWithModulesEndsWithBothAndADefault) {
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    hub_engines_install_module(&b(), "1.2.0", 1, 0);
    HubModulesDialog &d = b().install.dialog;
    ASSERT_EQ(d.row_count, 3u);
    EXPECT_TRUE(module_row("core")->required && module_row("core")->ticked);
    EXPECT_FALSE(module_row("wasm")->ticked);
    EXPECT_FALSE(module_row("linux")->ticked);
    module_row("wasm")->ticked = 1;
    ASSERT_EQ(hub_engines_modules_remove_confirm(&b()), 2u);
    EXPECT_EQ(d.open, 0u);
    EXPECT_EQ(job().state, HUB_INSTALL_RUNNING);
    EXPECT_STREQ(job().phase, "Preparing");
    EXPECT_EQ(b().install.queued.count, 1u);

    // The SDK install of core, then the queued wasm as a module add.
    ASSERT_TRUE(frames_until([&] { return saw_toast("wasm added to v1.2.0"); }));
    ASSERT_TRUE(install_settles());
    EXPECT_TRUE(saw_toast("v1.2.0 installed"));
    EXPECT_EQ(job().state, HUB_INSTALL_IDLE);
    EXPECT_STREQ(job().modules, "wasm");
    EXPECT_EQ(b().install.request.module_add, 1u);
    EXPECT_STREQ(b().default_version, "1.2.0");
    EXPECT_NE(read_text(w.root + "/hub.jxt").find("1.2.0"), std::string::npos);
    EXPECT_EQ(module_text("1.2.0"), "core+wasm");
    EXPECT_EQ(rows(), "1.3.0/binary 1.3.0/source 1.2.0/source ");
    // The finished install checked the build tools in the new engine.
    ASSERT_TRUE(frames_until([&] { return b().toolchain.result_known == 1; }));
    EXPECT_EQ(std::string(b().toolchain.engine_folder), w.engines + "/1.2.0");
    EXPECT_EQ(b().toolchain.code, 0u);

    // Another install keeps the default.
    install_required("1.3.0");
    EXPECT_TRUE(saw_toast("v1.3.0 installed"));
    EXPECT_STREQ(b().default_version, "1.2.0");
    EXPECT_EQ(b().engines.list.count, 2u);
    EXPECT_STREQ(b().engines.list.entries[0].version, "1.3.0");
}

TEST_F(EngineInstall, FailuresLeaveTheEngineAsItWasAndRetryFinishesIt) {
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    install_required("1.3.0");
    ASSERT_EQ(module_text("1.3.0"), "core");

    struct Case {
        const char *faults;
        const char *toast;
        u32 damaged;
        u32 error;
    };
    const Case cases[] = {
        {R"([{"path":"/v1/download","status":500,"times":1}])", "download mint failed - see log", 0,
         STORE_ERROR_DOWNLOAD},
        {R"([{"path":"/v1/download","status":404,"times":1}])", "that module isn't published for this version", 0,
         STORE_ERROR_DOWNLOAD},
        {R"([{"path":"/packs/1.3.0/*linux-linux*","corrupt":true,"times":1}])",
         "install failed - the download was damaged", 1, STORE_ERROR_SHA512},
        {R"([{"path":"/packs/1.3.0/*linux-linux*","status":500,"times":1}])", "install failed - see log", 0,
         STORE_ERROR_DOWNLOAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.toast);
        toasts.clear();
        ASSERT_TRUE(ws->faults(c.faults));
        add_modules("1.3.0", {"linux"});
        ASSERT_TRUE(install_settles());
        EXPECT_EQ(job().state, HUB_INSTALL_FAILED);
        EXPECT_EQ(job().damaged, c.damaged);
        EXPECT_EQ(job().error, c.error);
        EXPECT_TRUE(saw_toast(c.toast));
        EXPECT_EQ(module_text("1.3.0"), "core");
        EXPECT_FALSE(fs::exists(w.engines + "/1.3.0/components/linux.jxt"));

        // "Retry" prepares the same module add again.
        hub_engines_install_latest(&b());
        ASSERT_TRUE(install_settles());
        EXPECT_EQ(job().state, HUB_INSTALL_IDLE);
        EXPECT_TRUE(saw_toast("linux added to v1.3.0"));
        EXPECT_EQ(module_text("1.3.0"), "core+linux");

        // Back to core only for the next case, through the confirmed removal
        // (once the build-tools check that followed has let go of the engine).
        ASSERT_TRUE(frames_until([&] { return !b().toolchain.check_running; }));
        hub_engines_install_module(&b(), "1.3.0", 0, 0);
        module_row("linux")->ticked = 0;
        ASSERT_EQ(hub_engines_modules_remove_confirm(&b()), 2u);
        EXPECT_STREQ(b().confirm.title, "Remove linux from v1.3.0?");
        EXPECT_STREQ(b().confirm.message, "This removes linux from v1.3.0.");
        EXPECT_EQ(hub_confirm_apply(&b()), 2u);
        ASSERT_TRUE(removal_settles());
        EXPECT_STREQ(b().toast, "linux removed from v1.3.0");
        EXPECT_EQ(module_text("1.3.0"), "core");
    }
}

TEST_F(EngineInstall, RemovingOneModuleAndAddingAnotherRemovesFirst) {
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    install_required("1.3.0");
    add_modules("1.3.0", {"linux"});
    ASSERT_TRUE(install_settles());
    ASSERT_TRUE(frames_until([&] { return !b().toolchain.check_running; }));
    ASSERT_EQ(module_text("1.3.0"), "core+linux");

    hub_engines_install_module(&b(), "1.3.0", 0, 0);
    module_row("linux")->ticked = 0;
    module_row("tests")->ticked = 1;
    ASSERT_EQ(hub_engines_modules_remove_confirm(&b()), 2u);
    EXPECT_EQ(b().confirm.kind, HUB_CONFIRM_REMOVE_MODULES);
    EXPECT_EQ(job().state, HUB_INSTALL_IDLE); // nothing before the confirmation
    toasts.clear();
    EXPECT_EQ(hub_confirm_apply(&b()), 2u);
    ASSERT_TRUE(removal_settles());
    EXPECT_STREQ(b().toast, "linux removed from v1.3.0");
    EXPECT_EQ(job().state, HUB_INSTALL_RUNNING);
    ASSERT_TRUE(install_settles());
    EXPECT_TRUE(saw_toast("tests added to v1.3.0"));
    EXPECT_EQ(module_text("1.3.0"), "core+tests");
}

// A cancel is the user's own choice: it ends the install as cancelled, in
// the toast and the log, never as a failure that blames the connection.
TEST_F(EngineInstall, CancelDuringTicketsOrDownload) {
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    // While the ticket is being fetched.
    ASSERT_TRUE(ws->faults(R"([{"path":"/v1/download","hold":true}])"));
    const JxRelease *r = hub_engines_release_find(&b(), "1.2.0", 0);
    hub_engines_install_required(&b(), r, 0);
    w.frame();
    ASSERT_NE(b().install.mint.request, nullptr);
    LogSince ticket_log;
    hub_engines_install_cancel(&b());
    EXPECT_EQ(job().state, HUB_INSTALL_IDLE);
    EXPECT_EQ(b().install.mint.active, 0u);
    EXPECT_EQ(b().install.mint.request, nullptr);
    EXPECT_STREQ(b().toast, "Install of v1.2.0 cancelled");
    EXPECT_EQ(b().toast_error, 0u);
    EXPECT_TRUE(ticket_log.has("hub: install of v1.2.0 cancelled"));

    // During the pack download: the card leaves at once and stays gone.
    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/*","hold":true,"stall_after":100}])"));
    hub_engines_install_required(&b(), r, 0);
    ASSERT_TRUE(frames_until([&] { return b().install.store_work && std::string(job().phase) == "Downloading"; }));
    toasts.clear();
    LogSince download_log;
    hub_engines_install_cancel(&b());
    EXPECT_EQ(b().install.store_work, nullptr);
    EXPECT_EQ(job().state, HUB_INSTALL_IDLE);
    w.frame();
    w.frame();
    EXPECT_EQ(job().state, HUB_INSTALL_IDLE);
    EXPECT_STREQ(b().toast, "Install of v1.2.0 cancelled");
    EXPECT_FALSE(saw_toast("install failed - see log"));
    EXPECT_TRUE(download_log.has("hub: install of v1.2.0 cancelled"));
    EXPECT_EQ(b().engines.list.count, 0u);
    EXPECT_FALSE(fs::exists(w.engines + "/1.2.0"));

    // Refusals while busy and for unknown releases.
    ASSERT_TRUE(ws->faults("[]"));
    hub_engines_install_required(&b(), r, 0);
    hub_engines_install_required(&b(), r, 0);
    EXPECT_STREQ(b().toast, "an install is already running");
    ASSERT_TRUE(install_settles());
    hub_copy(b().install.request.version, "9.9.9");
    hub_engines_install_latest(&b());
    EXPECT_STREQ(b().toast, "release catalog unavailable, refresh first");
}

// The card's phase only moves on through an install: once the last file is
// written it stays on the last phase while the install's thread lists the
// engines folder (slowed here, as on a slow disk), never "Preparing" again.
static std::string g_slow_listing_root;
static void slow_listing(const char *path) {
    if (path == g_slow_listing_root) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(EngineInstall, ThePhaseNeverGoesBackToPreparing) {
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    g_slow_listing_root = w.engines;
    os_files_test_watch(slow_listing);
    const JxRelease *r = hub_engines_release_find(&b(), "1.2.0", 0);
    ASSERT_NE(r, nullptr);
    hub_engines_install_required(&b(), r, 0);
    std::vector<std::string> shown;
    bool ended = frames_until([&] {
        if (job().state != HUB_INSTALL_RUNNING) return true;
        if (shown.empty() || shown.back() != job().phase) shown.push_back(job().phase);
        return false;
    });
    os_files_test_watch(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(job().state, HUB_INSTALL_IDLE);
    const std::vector<std::string> order = {"Preparing", "Downloading", "Verifying", "Extracting", "Finishing"};
    std::string seen;
    size_t at = 0;
    for (const std::string &phase : shown) {
        seen += phase + " ";
        size_t i = std::find(order.begin(), order.end(), phase) - order.begin();
        ASSERT_LT(i, order.size()) << seen;
        EXPECT_GE(i, at) << "the phase went back: " << seen;
        at = std::max(at, i);
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Finishing") << seen;
}

// Each answer of "toolchain-check" after an install.
TEST_F(EngineInstall, TheBuildToolsCheckAfterAnInstall) {
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    install_required("1.2.0");
    ASSERT_TRUE(frames_until([&] { return b().toolchain.result_known == 1; }));
    struct Case {
        int exit_code;
        u32 code;
        const char *title;
    };
    const Case cases[] = {
        {0, 0, nullptr},
        {1, 1, "Install build tools"},
        {2, 2, "Install web build tools"},
        {3, 0, nullptr},
        {4, 4, "Install the Metal toolchain"},
        {5, 5, "Install the iOS platform"},
        {6, 6, "Install Xcode"},
        {7, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exit_code);
        EnvGuard scenario("JXBUILD_SCENARIO", ("toolchain:" + std::to_string(c.exit_code)).c_str());
        b().confirm.open = 0;
        // A module add finishing starts the check in the engine folder.
        add_modules("1.2.0", {"wasm"});
        ASSERT_TRUE(install_settles());
        ASSERT_TRUE(frames_until([&] { return b().toolchain.result_known == 1 && !b().toolchain.check_running; }));
        EXPECT_EQ(b().toolchain.code, c.code);
        EXPECT_EQ(b().confirm.open, c.title ? 1u : 0u);
        if (c.title) {
            EXPECT_STREQ(b().confirm.title, c.title);
            EXPECT_EQ(b().confirm.kind, HUB_CONFIRM_INSTALL_TOOLCHAIN);
        }
        if (c.code == 2) {
            // Confirming installs the web tools only; the tool reports its end.
            hub_confirm_apply(&b());
            ASSERT_EQ(b().toolchain.install_running, 1u);
            ASSERT_TRUE(frames_until([&] { return !b().toolchain.install_running; }));
            EXPECT_EQ(b().toolchain.install_failed, 0u);
            EXPECT_STREQ(b().toolchain.install_last.text, "Web build tools installed");
            EXPECT_STREQ(b().toast, "build tools installed");
        }
        hub_engines_install_module(&b(), "1.2.0", 0, 0);
        module_row("wasm")->ticked = 0;
        ASSERT_EQ(hub_engines_modules_remove_confirm(&b()), 2u);
        hub_confirm_apply(&b());
        ASSERT_TRUE(removal_settles());
    }
    EXPECT_STREQ(hub_toolchain_action_label(2, 1), "Installing web build tools");
    EXPECT_STREQ(hub_toolchain_action_label(3, 0), "Install build tools");
}

TEST_F(EngineInstall, DefaultAndUninstallTexts) {
    w.add_engine("1.2.0");
    w.add_engine("1.3.0", {"core"}, "source");
    std::vector<std::string> names = {"A", "B", "C", "D", "E"};
    std::vector<std::string> folders;
    for (const std::string &n : names) folders.push_back(w.add_project_folder(n, "1.2.0"));
    w.start();
    w.enter_main();
    for (const std::string &f : folders) ASSERT_EQ(hub_projects_register(&b(), f.c_str(), nullptr), HUB_REGISTER_ADDED);
    ASSERT_EQ(b().engines.list.count, 2u);
    EXPECT_STREQ(b().engines.list.entries[0].version, "1.3.0");
    hub_engines_make_default(&b(), 1);
    EXPECT_STREQ(b().toast, "v1.2.0 is now default");
    EXPECT_STREQ(b().default_version, "1.2.0");

    hub_engines_uninstall_confirm(&b(), 1);
    EXPECT_STREQ(b().confirm.title, "Uninstall v1.2.0?");
    EXPECT_STREQ(b().confirm.message,
                 "This removes engine v1.2.0 from disk.\nIt is the current default \xE2\x80\x94 v1.3.0-source becomes "
                 "the new default.\nPinned by: A, B, C and 2 more. They will need Restore afterward.");
    EXPECT_STREQ(b().confirm.detail, "1.2.0");
    EXPECT_EQ(b().confirm.destructive, 1u);
    hub_engines_uninstall_confirm(&b(), 0);
    EXPECT_STREQ(b().confirm.title, "Uninstall v1.3.0 (source)?");
    EXPECT_STREQ(b().confirm.message, "This removes engine v1.3.0 from disk.");

    EXPECT_TRUE(hub_engines_is_installed(&b(), "1.3.0-source"));
    EXPECT_FALSE(hub_engines_is_installed(&b(), "1.3.0"));
    EXPECT_FALSE(hub_engines_is_installed(&b(), ""));
    EXPECT_STREQ(hub_engines_module_description("wasm"), "Web/WebGPU builds and the web runtime");
    EXPECT_STREQ(hub_engines_module_description("metal"), "metal");
}

// The components the store is handed keep the catalog's names, hashes,
// sizes and required flags with the ticket URLs; ticket URLs that are not a
// plain address are refused.
TEST_F(EngineInstall, TicketUrlsAreCheckedBeforeTheStoreHasThem) {
    start_on_versions_page();
    ASSERT_TRUE(catalogs_settled());
    const JxRelease *r = hub_engines_release_find(&b(), "1.3.0", 1);
    static HubInstallRequest req;
    hub_engines_install_request(&b(), &req, r, 1, 0);
    EXPECT_STREQ(req.version, "1.3.0");
    EXPECT_STREQ(req.folder, "1.3.0-source") << "the source edition's folder";
    r = hub_engines_release_find(&b(), "1.3.0", 0);
    hub_engines_install_request(&b(), &req, r, 0, 0);
    EXPECT_STREQ(req.folder, "1.3.0");
    req.count = 2;
    req.components[0].index = 0;
    req.components[1].index = 2;
    hub_copy(req.components[0].url, "http://127.0.0.1:1/a.zip?ticket=1");
    hub_copy(req.components[1].url, "http://127.0.0.1:1/b.zip");
    ScratchArena scratch;
    const JxReleaseComponent *c = nullptr;
    u32 size = 0;
    ASSERT_EQ(hub_engines_store_components(&req, scratch.alloc(), &c, &size), 2u);
    EXPECT_GT(size, 2 * sizeof(JxReleaseComponent));
    u32 n = 0;
    const JxReleaseComponent *orig = blob_array<JxReleaseComponent>(&r->components, "JxReleaseComponent", &n);
    EXPECT_EQ(std::string(blob_string_get(&c[1].name).value, blob_string_get(&c[1].name).len), "linux");
    EXPECT_EQ(c[1].size_bytes, orig[2].size_bytes);
    EXPECT_TRUE(str_equal(blob_string_get(&c[1].sha512), blob_string_get(&orig[2].sha512)));
    EXPECT_TRUE(str_equal(blob_string_get(&c[0].url), str("http://127.0.0.1:1/a.zip?ticket=1")));
    EXPECT_TRUE(c[0].required);
    EXPECT_FALSE(c[1].required);
    // A component the release does not have gives the store nothing.
    req.components[1].index = n;
    EXPECT_EQ(hub_engines_store_components(&req, scratch.alloc(), &c, &size), 0u);
    EXPECT_EQ(c, nullptr);

    // The service answers a URL with a quote: refused, no store job.
    for (const char *body : {"http://x/a\\\"b.zip", "http://x/a`b.zip"}) {
        std::string fault = std::string(R"([{"path":"/v1/download","status":200,"body":")") + body + R"(\n"}])";
        ASSERT_TRUE(ws->faults(fault));
        hub_engines_install_required(&b(), r, 0);
        ASSERT_TRUE(install_settles());
        EXPECT_STREQ(b().toast, "download mint returned an invalid URL");
        EXPECT_EQ(b().install.store_work, nullptr);
        EXPECT_EQ(job().state, HUB_INSTALL_FAILED);
    }
}

// With no default, the start-up check runs in the newest engine's folder,
// which for a source-only install ends in "-source".
TEST(StartupToolchainCheck, NamesTheNewestEnginesFolder) {
    World w;
    w.add_engine("1.2.0");
    w.add_engine("1.4.0", {"core"}, "source");
    w.start();
    w.enter_main();
    w.frame();
    EXPECT_EQ(std::string(w.hub().toolchain.engine_folder), w.engines + "/1.4.0-source");
    ASSERT_TRUE(w.frames_until([&] { return w.hub().toolchain.result_known == 1; }));
    EXPECT_EQ(w.hub().toolchain.code, 0u);
}

// Removing modules through the confirmed dialog: each refusal has its own
// text, the walk goes on past it, and a failure shows no success message.
TEST(ModuleRemoval, RefusalsHaveTheirOwnTexts) {
    World w;
    std::string engine = w.add_engine("1.3.0", {"core"});
    write_text(engine + "/components/linux.jxt", component_receipt("linux", {"linux/lib.a"}));
    write_text(engine + "/linux/lib.a", "x");
    write_text(engine + "/components/bare.jxt", component_receipt("bare", {}));
    write_text(engine + "/components/odd.jxt", component_receipt("odd", {"../outside"}));
    w.start();
    w.enter_main();
    // The start-up build-tools check runs the engine's tool: wait it out.
    ASSERT_TRUE(
        w.frames_until([&] { return w.hub().startup_toolchain_checked && !w.hub().toolchain.check_running; }));
    struct Case {
        std::vector<std::string> unticked;
        const char *toast, *log;
    };
    const Case cases[] = {
        {{"core", "linux"}, "that module is required", "ERROR"},
        {{"bare"}, "this install can't remove modules", nullptr},
        {{"odd"}, "removal incomplete \xE2\x80\x94 see log", nullptr},
    };
    for (const Case &c : cases) {
        HubModulesDialog &d = w.hub().install.dialog;
        d = {};
        snprintf(d.version, sizeof d.version, "1.3.0");
        snprintf(d.folder, sizeof d.folder, "1.3.0");
        for (const std::string &name : c.unticked) {
            HubModuleRow &row = d.rows[d.row_count++];
            snprintf(row.name, sizeof row.name, "%s", name.c_str());
            row.installed = 1;
        }
        HubModuleRow &extra = d.rows[d.row_count++]; // an add that must not follow a failure
        snprintf(extra.name, sizeof extra.name, "tests");
        extra.ticked = 1;
        LogSince log;
        hub_engines_modules_remove_apply(&w.hub());
        // The removals run on a thread of their own; the toast comes when they end.
        ASSERT_TRUE(w.frames_until([&] { return !w.hub().install.module_removal; }));
        EXPECT_STREQ(w.hub().toast, c.toast) << c.unticked[0];
        EXPECT_TRUE(w.hub().toast_error) << c.unticked[0];
        EXPECT_EQ(w.hub().install.job.state, (u32)HUB_INSTALL_IDLE) << c.unticked[0];
        if (c.log) {
            std::string text = log.text();
            size_t at = text.find("hub: refused to remove required module core");
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_NE(text.rfind("ERROR", at), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(engine + "/linux/lib.a")) << "the walk goes on past a refusal";
    EXPECT_FALSE(fs::exists(engine + "/components/linux.jxt"));
    EXPECT_TRUE(fs::exists(engine + "/components/core.jxt"));
}

} // namespace hub_test

namespace hub_test {

// A hub killed inside an engine swap left the new install and the old one
// beside it as "1.2.0.old": the next start repairs that before it lists the
// engines, so one engine of that version shows, and it is the new one.
TEST(StartupSweep, RepairsAnInterruptedSwapBeforeListing) {
    World w;
    std::string engine = w.add_engine("1.2.0");
    std::string old = w.add_engine("1.2.0.old");
    write_text(old + "/jxsdk.jxt", "type JxSdkManifest\nversion 1\n---\nversion \"1.2.0\"\ngit_sha \"old\"\n");
    write_text(old + "/old-only.txt", "x");
    w.start();
    EXPECT_FALSE(fs::exists(old));
    ASSERT_EQ(w.hub().engines.list.count, 1u);
    EXPECT_STREQ(w.hub().engines.list.entries[0].version, "1.2.0");
    EXPECT_STREQ(w.hub().engines.list.entries[0].git_sha, "abc");
}

} // namespace hub_test
