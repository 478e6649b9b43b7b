// Templates end to end against the stand-in web service: the signed catalog
// and its disk copy, the gallery's cards, previews checked by SHA-512, and
// downloads through the slots (busy, cancel, retry, delete).
#include "hub/hub_service_util.h"

namespace hub_test {

static std::string file_sha512(const std::string &path) {
    std::string data = read_text(path);
    u8 digest[64];
    crypto_sha512(digest, data.data(), data.size());
    char hex[129];
    engine_store_sha512_hex(digest, hex);
    return hex;
}

struct Templates : ServiceTest {
    HubTemplateState &t() { return b().templates; }

    void start_on_new_project(const std::string &engine) {
        w.start();
        w.enter_main();
        b().screen = HUB_SCREEN_NEW_PROJECT;
        hub_copy(b().form.engine, engine.c_str());
        w.frame();
    }
    // Frames with the New Project page's engine sync, until `done`.
    bool sync_until(const std::function<bool()> &done, int limit_ms = WAIT_MS) {
        return frames_until([&] {
            hub_projects_form_engine_sync(&b());
            return done();
        }, limit_ms);
    }
    bool catalog_settled() {
        return sync_until([&] { return t().catalog_state != 0 && !t().fetch; });
    }
    // The fetch of 30 s later, to its end. It may already have ended in the
    // frame that started it: its start stamp tells that it ran.
    bool refetch() {
        t().fetch_started = 0;
        w.frame();
        return t().fetch_started != 0 && catalog_settled();
    }
    i32 card(const char *name) {
        for (u32 i = 0; i < t().card_count; i++)
            if (std::string(t().cards[i].name) == name) return (i32)i;
        return -1;
    }
    u32 state_of(const char *name) { return card(name) < 0 ? 99u : t().cards[card(name)].state; }
    std::string cards() {
        std::string out;
        for (u32 i = 0; i < t().card_count; i++)
            out += std::string(t().cards[i].name) + ":" + std::to_string(t().cards[i].state) + " ";
        return out;
    }
    std::string copy_path() { return w.root + "/templates_catalog.jxt"; }
    // The copy and the previews are written and pruned by the hub's file
    // thread: what it was handed has run.
    bool written() { return hub_file_work_wait_all(60000); }
};

TEST_F(Templates, CatalogCardsPreviewsAndTheDiskCopy) {
    w.add_engine("1.3.0");
    start_on_new_project("1.3.0");
    ASSERT_TRUE(catalog_settled());
    EXPECT_EQ(t().catalog_state, 1u);
    ASSERT_TRUE(w.cards_settled());
    // The catalog's starter is also shipped: one card, the catalog's, state 4;
    // coming-soon entries go last.
    EXPECT_EQ(cards(), "starter:4 platformer:0 arena:0 racer:5 ");
    EXPECT_STREQ(b().form.template_name, "starter");
    EXPECT_EQ(hub_templates_available_count(&b()), 3u);
    EXPECT_EQ(hub_templates_panel_state(&b()), 2u);
    EXPECT_TRUE(hub_templates_filter_match(&t().cards[card("platformer")], "PLAT"));
    EXPECT_FALSE(hub_templates_filter_match(&t().cards[card("arena")], "PLAT"));
    EXPECT_TRUE(hub_templates_filter_match(&t().cards[card("arena")], ""));

    // The verified text is kept as it was served.
    ASSERT_TRUE(written());
    EXPECT_EQ(read_text(copy_path()), read_text(ws->root() + "/templates.jxt"));
    EXPECT_EQ(read_text(copy_path() + ".sig"), read_text(ws->root() + "/templates.jxt.sig"));

    // Previews arrive one at a time, each checked against the catalog.
    ASSERT_TRUE(sync_until([&] {
        for (u32 i = 0; i < t().card_count; i++)
            if (!t().cards[i].preview_cached) return false;
        return true;
    }));
    for (const char *name : {"starter", "platformer", "arena", "racer"}) {
        const HubTemplateCard &c = t().cards[card(name)];
        EXPECT_EQ(std::string(c.preview_path), w.root + "/template_previews/" + name + ".png");
        EXPECT_EQ(file_sha512(c.preview_path), c.preview_sha512) << name;
        EXPECT_EQ(c.muted, std::string(name) == "racer" ? 1u : 0u);
    }

    // The same catalog fetched again is not written again.
    ASSERT_TRUE(written());
    auto written_at = fs::last_write_time(copy_path());
    u64 hash = t().cache_hash;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(refetch());
    EXPECT_EQ(t().cache_hash, hash);
    ASSERT_TRUE(written());
    EXPECT_EQ(fs::last_write_time(copy_path()), written_at);

    // When the chosen template becomes coming soon, the choice moves on.
    hub_copy(b().form.template_name, "racer");
    hub_templates_refresh(&b());
    EXPECT_STREQ(b().form.template_name, "starter");
}

TEST_F(Templates, APreviewThatFailsItsCheckIsNotKept) {
    w.add_engine("1.2.0");
    ASSERT_TRUE(ws->faults(R"([{"path":"/previews/starter.png","corrupt":true}])"));
    start_on_new_project("1.2.0");
    ASSERT_TRUE(sync_until([&] { return t().card_count == 3 && t().preview_attempt != 0; }));
    EXPECT_FALSE(fs::exists(w.root + "/template_previews/starter.png"));
    // Within 30 s of the failure nothing is tried again.
    for (int i = 0; i < 5; i++) w.frame();
    EXPECT_EQ(t().preview_fetch, nullptr);
    ASSERT_TRUE(ws->faults("[]"));
    t().preview_attempt = 0; // as once the 30 s have passed
    ASSERT_TRUE(sync_until([&] { return fs::exists(w.root + "/template_previews/starter.png"); }));

    // A preview file the new catalog no longer names is pruned.
    write_text(w.root + "/template_previews/old.png", "x");
    hub_templates_previews_prune(&b());
    ASSERT_TRUE(written());
    EXPECT_FALSE(fs::exists(w.root + "/template_previews/old.png"));
    EXPECT_TRUE(fs::exists(w.root + "/template_previews/starter.png"));
}

// Going offline keeps what is known; the panel tells which list is shown.
TEST_F(Templates, OfflineStatesAndTheDiskCopy) {
    struct Case {
        const char *what;
        bool copy, tamper, shipped;
        u32 catalog_state, panel;
        const char *cards;
    };
    const Case cases[] = {
        {"valid copy", true, false, true, 2, 2, "starter:4 platformer:0 arena:0 "},
        {"tampered copy", true, true, true, 3, 2, "starter:4 "},
        {"no copy, shipped templates", false, false, true, 3, 2, "starter:4 "},
        {"no copy, nothing on disk", false, false, false, 3, 3, ""},
    };
    api.reset(); // nothing listens
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        std::string engine = world.add_engine("1.2.0");
        if (!c.shipped) fs::remove_all(engine + "/templates");
        if (c.copy) {
            std::string text = read_text(ws->root() + "/templates.jxt");
            if (c.tamper) text[text.size() / 2] ^= 1;
            write_text(world.root + "/templates_catalog.jxt", text);
            write_text(world.root + "/templates_catalog.jxt.sig", read_text(ws->root() + "/templates.jxt.sig"));
        }
        world.start();
        world.enter_main();
        world.hub().screen = HUB_SCREEN_NEW_PROJECT;
        hub_copy(world.hub().form.engine, "1.2.0");
        // The fetch with nothing listening may fail before the file thread
        // has read the copy: the state is the one after both.
        ASSERT_TRUE(world.frames_until([&] {
            hub_projects_form_engine_sync(&world.hub());
            const HubTemplateState &t = world.hub().templates;
            return t.catalog_state != 0 && !t.fetch && t.cache_loaded;
        }));
        ASSERT_TRUE(world.cards_settled());
        HubTemplateState &ts = world.hub().templates;
        EXPECT_EQ(ts.catalog_state, c.catalog_state);
        EXPECT_EQ(hub_templates_panel_state(&world.hub()), c.panel);
        std::string got;
        for (u32 i = 0; i < ts.card_count; i++) got += std::string(ts.cards[i].name) + ":" + std::to_string(ts.cards[i].state) + " ";
        EXPECT_EQ(got, c.cards);
    }
}

TEST_F(Templates, ATamperedCopyIsIgnoredAndRewrittenByTheNextFetch) {
    w.add_engine("1.2.0");
    std::string served = read_text(ws->root() + "/templates.jxt");
    std::string tampered = served;
    tampered[tampered.size() / 2] ^= 1;
    write_text(copy_path(), tampered);
    write_text(copy_path() + ".sig", read_text(ws->root() + "/templates.jxt.sig"));
    // The service holds its answer until the checking state has been seen.
    ASSERT_TRUE(ws->faults(R"([{"path":"/templates.jxt*","hold":true}])"));
    start_on_new_project("1.2.0");
    ASSERT_NE(t().fetch, nullptr);
    // Checking: the tampered copy gave no list.
    EXPECT_EQ(t().catalog, nullptr);
    EXPECT_EQ(hub_templates_panel_state(&b()), 1u);
    ASSERT_TRUE(ws->faults("[]"));
    ASSERT_TRUE(catalog_settled());
    EXPECT_EQ(t().catalog_state, 1u);
    ASSERT_TRUE(written());
    EXPECT_EQ(read_text(copy_path()), served);
}

TEST_F(Templates, AnUnpublishedCatalogEmptiesTheListAndItsCopy) {
    std::string engine = w.add_engine("1.2.0");
    fs::remove_all(engine + "/templates");
    start_on_new_project("1.2.0");
    ASSERT_TRUE(catalog_settled());
    ASSERT_TRUE(written());
    ASSERT_TRUE(fs::exists(copy_path()));

    // Only one of the two missing: unreachable, the list stays.
    ASSERT_TRUE(ws->faults(R"([{"path":"/templates.jxt.sig","status":404}])"));
    ASSERT_TRUE(refetch());
    EXPECT_EQ(t().catalog_state, 2u);
    EXPECT_EQ(cards(), "starter:0 platformer:0 arena:0 ");

    ASSERT_TRUE(ws->faults(R"([{"path":"/templates.jxt*","status":404}])"));
    ASSERT_TRUE(refetch());
    ASSERT_TRUE(w.cards_settled());
    EXPECT_EQ(t().catalog_state, 1u);
    EXPECT_EQ(cards(), "");
    EXPECT_EQ(hub_templates_panel_state(&b()), 4u);
    ASSERT_TRUE(written());
    EXPECT_FALSE(fs::exists(copy_path()));
    EXPECT_FALSE(fs::exists(copy_path() + ".sig"));
    EXPECT_EQ(t().cache_hash, 0u);
}

TEST_F(Templates, DownloadsRetryCancelAndDelete) {
    w.add_engine("1.2.0");
    start_on_new_project("1.2.0");
    ASSERT_TRUE(catalog_settled());
    ASSERT_TRUE(w.cards_settled());
    ASSERT_EQ(cards(), "starter:4 platformer:0 arena:0 ");

    // A ticket the service refuses, then "Retry".
    ASSERT_TRUE(ws->faults(R"([{"path":"/v1/download","status":404,"times":1}])"));
    hub_templates_download_start(&b(), card("platformer"));
    ASSERT_TRUE(sync_until([&] { return state_of("platformer") == HUB_CARD_DOWNLOAD_ENDED; }));
    EXPECT_EQ(t().cards[card("platformer")].slot_state, (u32)HUB_SLOT_REFUSED);
    hub_templates_download_start(&b(), card("platformer"));
    ASSERT_TRUE(sync_until([&] { return state_of("platformer") == HUB_CARD_DOWNLOADED; }));
    EXPECT_EQ(engine_store_template_state(b().engines_root, "1.2.0", "platformer"), (u32)TEMPLATE_DOWNLOADED);
    EXPECT_EQ(hub_templates_slot_lookup(&t(), "1.2.0", "platformer"), nullptr);

    // A damaged pack.
    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/1.2.0/templates/arena*","corrupt":true,"times":1}])"));
    hub_templates_download_start(&b(), card("arena"));
    ASSERT_TRUE(sync_until([&] { return state_of("arena") == HUB_CARD_DOWNLOAD_ENDED; }));
    EXPECT_EQ(t().cards[card("arena")].slot_state, (u32)HUB_SLOT_DAMAGED);

    // Cancel while the pack downloads: the slot goes, the card is available.
    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/1.2.0/templates/arena*","hold":true,"stall_after":100}])"));
    hub_templates_download_start(&b(), card("arena"));
    ASSERT_TRUE(sync_until([&] {
        HubTemplateDownload *s = hub_templates_slot_lookup(&t(), "1.2.0", "arena");
        return s && s->job && s->bytes_done > 0;
    }));
    EXPECT_EQ(state_of("arena"), (u32)HUB_CARD_DOWNLOADING);
    hub_templates_download_cancel(&b(), card("arena"));
    ASSERT_TRUE(w.cards_settled());
    EXPECT_EQ(state_of("arena"), (u32)HUB_CARD_AVAILABLE);
    // The staging tree is moved aside at once and deleted in the background.
    EXPECT_TRUE(sync_until(
        [&] { return fs::is_empty(w.engines + "/.staging") || !fs::exists(w.engines + "/.staging"); }));

    // Deleting: not while a project is being created; then done.
    b().create.running = 1;
    hub_templates_delete(&b(), card("platformer"));
    EXPECT_EQ(t().removal, nullptr);
    EXPECT_EQ(engine_store_template_state(b().engines_root, "1.2.0", "platformer"), (u32)TEMPLATE_DOWNLOADED);
    b().create.running = 0;
    b().toast[0] = 0;
    // The file thread deletes it; the card says so until it is done.
    hub_templates_delete(&b(), card("platformer"));
    EXPECT_TRUE(hub_templates_removing(&t(), "platformer"));
    ASSERT_TRUE(sync_until([&] { return b().toast[0] != 0; }));
    EXPECT_STREQ(b().toast, "Deleted the Platformer template");
    EXPECT_FALSE(hub_templates_removing(&t(), "platformer"));
    ASSERT_TRUE(w.cards_settled());
    EXPECT_EQ(state_of("platformer"), (u32)HUB_CARD_AVAILABLE);
    // A shipped template is not deleted from here.
    hub_templates_delete(&b(), card("starter"));
    EXPECT_EQ(state_of("starter"), (u32)HUB_CARD_SHIPPED);
}

TEST_F(Templates, SixteenDownloadsInProgressRefuseASeventeenth) {
    w.add_engine("1.2.0");
    start_on_new_project("1.2.0");
    ASSERT_TRUE(catalog_settled());
    ASSERT_TRUE(w.cards_settled());
    // Sixteen slots held by downloads of another engine, all in progress.
    for (HubTemplateDownload &s : t().downloads) {
        s.arena = ARENA_CREATE(JX_KIB(64), JX_KIB(4));
        s.engine = "other";
        s.template_name = "busy";
    }
    hub_templates_download_start(&b(), card("arena"));
    EXPECT_STREQ(b().toast, "Too many downloads at once \xE2\x80\x94 wait for one to finish");
    EXPECT_EQ(hub_templates_slot_lookup(&t(), "1.2.0", "arena"), nullptr);
    // One of them has failed: its slot is taken.
    t().downloads[5].state = HUB_SLOT_FAILED;
    hub_templates_download_start(&b(), card("arena"));
    EXPECT_EQ(hub_templates_slot_lookup(&t(), "1.2.0", "arena"), &t().downloads[5]);
    ASSERT_TRUE(sync_until([&] { return state_of("arena") == HUB_CARD_DOWNLOADED; }));
    // Uninstalling the engine frees its slots.
    hub_templates_engine_removed(&b(), "other");
    for (const HubTemplateDownload &s : t().downloads) EXPECT_EQ(s.arena, nullptr);
}

TEST(TemplatePreviews, MutingAndCacheNames) {
    struct Pixel {
        u8 in[4], out[4];
    };
    const Pixel pixels[] = {
        {{255, 255, 255, 255}, {255, 255, 255, 255}},
        {{255, 0, 0, 128}, {114, 38, 38, 128}},
        {{0, 0, 0, 7}, {0, 0, 0, 7}},
    };
    for (const Pixel &p : pixels) {
        u8 px[4];
        memcpy(px, p.in, 4);
        hub_templates_preview_mute(px, 1);
        EXPECT_EQ(std::vector<u8>(px, px + 4), std::vector<u8>(p.out, p.out + 4));
    }

    World w;
    w.start();
    struct Name {
        const char *url, *path; // null: no cache file
    };
    const Name names[] = {
        {"previews/a.png", "/template_previews/a.png"},
        {"previews\\b.png", "/template_previews/b.png"},
        {"c.png?v=2", "/template_previews/c.png"},
        {"previews/..", nullptr},
        {"previews/.", nullptr},
        {"previews/", nullptr},
        {"C:evil.png", nullptr},
    };
    for (const Name &n : names) {
        ScratchArena scratch;
        const char *path = hub_templates_preview_cache_path(&w.hub(), scratch.alloc(), n.url);
        if (!n.path) EXPECT_EQ(path, nullptr) << n.url;
        else EXPECT_EQ(std::string(path ? path : "(none)"), w.root + n.path) << n.url;
    }
}

} // namespace hub_test
