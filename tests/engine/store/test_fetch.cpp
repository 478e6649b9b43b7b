#include <gtest/gtest.h>

#include "os/os_files.h"
#include "store_service_util.h"

struct StoreFetch : testing::Test {
    static WebService *ws;
    static void SetUpTestSuite() {
        store_test_setup();
        ws = new WebService();
        ASSERT_TRUE(ws->start());
    }
    static void TearDownTestSuite() {
        delete ws;
        // Null again after the suite, so the check in SetUp, not a dangling pointer, meets any
        // later use. A repeated run passes through SetUpTestSuite once more and gets a new server.
        ws = nullptr;
    }
    TempDir tmp;
    u8 key[32];
    void SetUp() override {
        ASSERT_NE(ws, nullptr);
        // An empty list drops whatever the test before left in force; a "hold" or "reset" fault
        // would otherwise reach into the next test.
        ASSERT_TRUE(ws->faults("[]"));
        ASSERT_TRUE(signature_catalog_public_key(key));
    }
    // Derives the signature's address by adding ".sig" to the catalog's. Both strings die when
    // this returns, so their pointers are good only during the call. A null token and an empty one
    // are different inputs, and a case below sends the empty one.
    StoreSignedFetch *start(const std::string &name, const char *token = nullptr) {
        std::string url = ws->url(name), sig = url + ".sig";
        return engine_store_signed_fetch_start(url.c_str(), sig.c_str(), key, token);
    }
    // The callback gives 0 to keep polling and anything else to stop, so this relies on the
    // running state being 0 and on every end state being nonzero.
    u32 run(StoreSignedFetch *f) { return (u32)poll_until_done([&] { return (i32)engine_store_signed_fetch_poll(f); }); }
};
WebService *StoreFetch::ws = nullptr;

TEST_F(StoreFetch, VerifiedCatalogParses) {
    StoreSignedFetch *f = start("releases.jxt");
    ASSERT_EQ(run(f), STORE_FETCH_VERIFIED);
    String body, sig;
    engine_store_signed_fetch_body(&body, f);
    engine_store_signed_fetch_signature(&sig, f);
    EXPECT_EQ(std::string(body.value, body.len), read_text(ws->root() + "/releases.jxt"));
    EXPECT_EQ(std::string(sig.value, sig.len), read_text(ws->root() + "/releases.jxt.sig"));
    ScratchArena s;
    Allocator a = s.alloc();
    JxReleasesManifest *m = engine_store_signed_fetch_manifest(f, &a);
    // The manifest was built with the scratch arena's allocator and has to outlive the fetch: the
    // checks from here on would read released memory if it still pointed into the fetched body.
    engine_store_signed_fetch_free(f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text_of(m->key_id), "tolvar-dev-1");
    const JxRelease *r = find_release(m, "1.3.0");
    ASSERT_NE(r, nullptr);
    u32 n = 0;
    const JxReleaseComponent *c = blob_array<JxReleaseComponent>(&r->components, "JxReleaseComponent", &n);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(text_of(c[0].name), "core");
    EXPECT_TRUE(c[0].required);
    EXPECT_FALSE(c[1].required);
    // A sha512 is 64 bytes, written as two hex digits each, hence 128 characters.
    EXPECT_EQ(text_of(c[0].sha512).size(), 128u);
    EXPECT_EQ(c[0].size_bytes, read_text(ws->root() + "/" + text_of(c[0].url)).size());
}

TEST_F(StoreFetch, RefusedCatalogsAreNeverParsed) {
    // A well-formed signature that belongs to another catalog, so the refusal comes from the check
    // against the bytes and not from bad syntax. It is pasted into a JSON string without escaping,
    // which works only while the first 88 characters hold no quote, backslash or line break.
    std::string other_sig = read_text(ws->root() + "/hub.jxt.sig");
    // An empty log means that no store line may appear at all. A token that is not null, even an
    // empty one, also switches the case to the source catalog.
    struct Case {
        std::string what, faults, log;
        bool unpublished;
        const char *token;
    };
    // "Not published" and "signature missing" differ in the wildcard: "/releases.jxt*" answers 404
    // for the catalog and its signature alike, which sets the unpublished flag and logs nothing,
    // while a 404 for the signature alone is a logged failure with the flag off.
    const Case cases[] = {
        {"tampered catalog", R"([{"path":"/releases.jxt","corrupt":true}])",
         "engine_store: manifest signature verification failed", false, nullptr},
        {"signature of other bytes", R"([{"path":"/releases.jxt.sig","status":200,"body":")" + other_sig.substr(0, 88) + R"("}])",
         "engine_store: manifest signature verification failed", false, nullptr},
        {"signature missing", R"([{"path":"/releases.jxt.sig","status":404}])",
         "engine_store: manifest fetch non-2xx (manifest 200 sig 404)", false, nullptr},
        {"not published", R"([{"path":"/releases.jxt*","status":404}])", "", true, nullptr},
        {"transport", R"([{"path":"/releases.jxt","reset":true}])", "engine_store: manifest/signature transport error",
         false, nullptr},
        // A catalog declares no size of its own: it is held to a cap far
        // above any real one, and so is its signature.
        {"endless catalog", R"([{"path":"/releases.jxt","endless":true}])", "passes the 4194304 bytes expected",
         false, nullptr},
        {"swollen signature", R"([{"path":"/releases.jxt.sig","pad":8192}])", "more than the 4096 bytes expected",
         false, nullptr},
        {"source catalog without token", "[]", "engine_store: manifest fetch non-2xx (manifest 403 sig 403)", false,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ws->faults(c.faults));
        // Opened anew for each case, so a line logged by the case before cannot satisfy or spoil
        // this one.
        LogSince log;
        StoreSignedFetch *f = start(c.token ? "releases_source.jxt" : "releases.jxt", c.token);
        EXPECT_EQ(run(f), STORE_FETCH_FAILED);
        EXPECT_EQ(engine_store_signed_fetch_unpublished(f), c.unpublished);
        String body;
        engine_store_signed_fetch_body(&body, f);
        // A refused body is withheld, not merely flagged: the accessor gives zero bytes, and both
        // ways of parsing give null even though the server may have delivered the whole catalog.
        EXPECT_EQ(body.len, 0u);
        ScratchArena s;
        Allocator a = s.alloc();
        EXPECT_EQ(engine_store_signed_fetch_manifest(f, &a), nullptr);
        EXPECT_EQ(engine_store_signed_fetch_parse(f, &TYPE_JX_RELEASES_MANIFEST, &a), nullptr);
        if (c.log.empty()) {
            EXPECT_FALSE(log.has("engine_store")) << log.text();
        } else {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
        engine_store_signed_fetch_free(f);
    }
}

TEST_F(StoreFetch, SourceCatalogNeedsTheTokenAndQuietFetchesLogOnlyARefusedSignature) {
    StoreSignedFetch *f = start("releases_source.jxt", DEV_TOKEN);
    EXPECT_EQ(run(f), STORE_FETCH_VERIFIED);
    engine_store_signed_fetch_free(f);

    ASSERT_TRUE(ws->faults(R"([{"path":"/releases.jxt","reset":true}])"));
    LogSince log;
    f = start("releases.jxt");
    // Set between the start and the first poll, before the reset connection can be reported by a
    // poll.
    engine_store_signed_fetch_quiet(f);
    EXPECT_EQ(run(f), STORE_FETCH_FAILED);
    EXPECT_FALSE(log.has("engine_store")) << log.text();
    engine_store_signed_fetch_free(f);

    // A signature that does not fit is an attack or a broken mirror: said
    // once, with the address, however quiet the check that met it, and not
    // again when the next check meets the same bytes.
    std::string other_sig = read_text(ws->root() + "/releases.jxt.sig");
    // This time the releases signature is put on the hub catalog. No other test of this fixture
    // fetches hub.jxt, so the first of the two checks below is the one expected to log the
    // refusal.
    ASSERT_TRUE(ws->faults(R"([{"path":"/hub.jxt.sig","status":200,"body":")" + other_sig.substr(0, 88) + R"("}])"));
    std::string line = "engine_store: manifest signature verification failed: " + ws->url("hub.jxt") + " refused";
    for (int check = 0; check < 2; check++) {
        f = start("hub.jxt");
        engine_store_signed_fetch_quiet(f);
        EXPECT_EQ(run(f), STORE_FETCH_FAILED);
        engine_store_signed_fetch_free(f);
    }
    std::string said = log.text();
    size_t times = 0;
    // Counts occurrences by searching again one character past each hit. Two checks of the same
    // bytes must leave one line, and the capture opened before the loop covers both.
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) times++;
    EXPECT_EQ(times, 1u) << said;
    EXPECT_NE(log.line_with(line).find("WARN"), std::string::npos);
    // Freeing one still running abandons both requests.
    ASSERT_TRUE(ws->faults(R"([{"path":"/releases.jxt*","hold":true}])"));
    // The wildcard holds the catalog and its signature together, so neither can finish and the
    // poll has to say running.
    f = start("releases.jxt");
    EXPECT_EQ(engine_store_signed_fetch_poll(f), STORE_FETCH_RUNNING);
    engine_store_signed_fetch_free(f);
    engine_store_signed_fetch_free(nullptr);
    engine_store_signed_fetch_quiet(nullptr);
}

TEST_F(StoreFetch, VerifiedSmallFile) {
    std::string png = read_text(ws->root() + "/previews/starter.png");
    // The same digits in upper case go into the successful fetch, which shows that the hash text
    // is compared without regard to case.
    std::string sha = sha512_hex_of(png), upper = sha;
    for (char &c : upper) c = (char)toupper(c);
    std::string url = ws->url("previews/starter.png");
    // The test never makes cache/deep; the fetch has to create the folders on the way to its
    // target.
    std::string target = tmp.join("cache/deep/starter.png");
    // Hides the fixture's run and works on verified fetches, whose poll gives 0 while running, 1
    // once the file is in place and 2 when it was refused.
    auto run = [&](const std::string &h, u64 size) {
        StoreVerifiedFetch *f = engine_store_verified_fetch_start(url.c_str(), h.c_str(), size, target.c_str());
        u32 r = (u32)poll_until_done([&] { return (i32)engine_store_verified_fetch_poll(f); });
        engine_store_verified_fetch_free(f);
        return r;
    };
    EXPECT_EQ(run(upper, png.size()), 1u);
    EXPECT_EQ(read_text(target), png);
    // Removed so that the file's absence in the cases below proves that none of them wrote it.
    std::filesystem::remove(target);

    struct Case {
        std::string what, faults, sha;
        u64 size;
    };
    // The sizes sit at the edges: 16777217 is 16 * 1048576 + 1, one byte over 16 MiB, and
    // png.size() + 1 declares a byte that the server never sends. Status 206 is refused though the
    // size and hash asked for are the right ones.
    const Case cases[] = {
        {"size 0", "[]", sha, 0},
        {"size over 16 MiB", "[]", sha, 16777217},
        {"hash of 127", "[]", sha.substr(1), png.size()},
        {"one byte short", "[]", sha, png.size() + 1},
        {"wrong hash", "[]", std::string(128, 'a'), png.size()},
        {"304", R"([{"path":"/previews/*","status":304}])", sha, png.size()},
        {"206", R"([{"path":"/previews/*","status":206}])", sha, png.size()},
        {"corrupt", R"([{"path":"/previews/*","corrupt":true}])", sha, png.size()},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(ws->faults(c.faults));
        EXPECT_EQ(run(c.sha, c.size), 2u) << c.what;
        EXPECT_FALSE(exists(target)) << c.what;
        // An empty folder also rules out a part file left beside the target under another name.
        EXPECT_TRUE(list_dir(tmp.join("cache/deep")).empty()) << c.what;
    }
    ASSERT_TRUE(ws->faults(R"([{"path":"/previews/*","hold":true}])"));
    StoreVerifiedFetch *f = engine_store_verified_fetch_start(url.c_str(), sha.c_str(), png.size(), target.c_str());
    EXPECT_EQ(engine_store_verified_fetch_poll(f), 0u);
    engine_store_verified_fetch_free(f);
    engine_store_verified_fetch_free(nullptr);
}

TEST_F(StoreFetch, DownloadTickets) {
    // The document the stand-in receives, line by line.
    ASSERT_TRUE(ws->faults(R"([{"path":"/v1/download","status":404}])"));
    u32 result = 9;
    EXPECT_EQ(mint_component(*ws, "1.3.0", "core", nullptr, DEV_TOKEN, &result), "");
    EXPECT_EQ(result, DOWNLOAD_MINT_NOT_FOUND);
    ASSERT_TRUE(ws->faults("[]"));
    std::string url = mint_component(*ws, "1.3.0", "wasm", nullptr, DEV_TOKEN, &result);
    EXPECT_EQ(result, DOWNLOAD_MINT_RESULT_OK);
    // A find result of 0 means that the address begins with this text; whatever follows is the
    // ticket, which the test cannot predict.
    EXPECT_EQ(url.find(ws->base + "/packs/1.3.0/jx-1.3.0-linux-wasm.zip?ticket="), 0u) << url;
    EXPECT_EQ(url.find('\n'), std::string::npos);
    EXPECT_NE(mint_component(*ws, "1.3.0", "core", "source", DEV_TOKEN).find("linux-source-core.zip"),
              std::string::npos);

    struct Case {
        std::string what, faults;
        const char *token;
        u32 result;
        std::string log;
    };
    // The response body may be 4096 bytes long but not 4097. The blank body is two spaces and a
    // newline, since the \n is JSON's escape inside a raw string, and it counts as empty.
    const Case cases[] = {
        {"wrong token", "[]", "not-the-token", DOWNLOAD_MINT_REFUSED, ""},
        {"unknown pack", "[]", DEV_TOKEN, DOWNLOAD_MINT_NOT_FOUND, ""},
        {"500", R"([{"path":"/v1/download","status":500}])", DEV_TOKEN, DOWNLOAD_MINT_ERROR,
         "download_mint: unexpected status 500"},
        {"blank body", R"([{"path":"/v1/download","status":200,"body":"  \n"}])", DEV_TOKEN, DOWNLOAD_MINT_ERROR,
         "download_mint: empty response body"},
        {"4097 bytes", R"([{"path":"/v1/download","status":200,"body":")" + std::string(4097, 'u') + R"("}])",
         DEV_TOKEN, DOWNLOAD_MINT_ERROR, "download_mint: response body too large (4097 bytes)"},
        {"4096 bytes", R"([{"path":"/v1/download","status":200,"body":")" + std::string(4096, 'u') + R"("}])",
         DEV_TOKEN, DOWNLOAD_MINT_RESULT_OK, ""},
        {"reset", R"([{"path":"/v1/download","reset":true}])", DEV_TOKEN, DOWNLOAD_MINT_ERROR,
         "download_mint: transport error"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(ws->faults(c.faults));
        LogSince log;
        // The row's title picks the component here: renaming "unknown pack" would make that row
        // ask for "core" and get a ticket.
        std::string got = mint_component(*ws, "1.3.0", c.what == "unknown pack" ? "nope" : "core", nullptr, c.token,
                                         &result);
        EXPECT_EQ(result, c.result) << c.what;
        // An address comes back exactly when the result is OK, so callers may test either one.
        EXPECT_EQ(got.empty(), c.result != DOWNLOAD_MINT_RESULT_OK) << c.what;
        if (c.log.empty()) {
            EXPECT_FALSE(log.has("download_mint")) << c.what << log.text();
        } else {
            EXPECT_TRUE(log.has(c.log)) << c.what << log.text();
        }
        EXPECT_FALSE(log.has("not-the-token")) << "the token is never logged";
    }
}

// The first read fixes the token for the rest of the process, so the guard must set the variable
// before anything calls download_mint_access_token. A call made earlier in the same process with
// another value would fail the first check.
TEST(StoreToken, ReadOnceFromTheEnvironment) {
    EnvGuard token("JX_ACCESS_TOKEN", DEV_TOKEN);
    EXPECT_STREQ(download_mint_access_token(), DEV_TOKEN);
    setenv("JX_ACCESS_TOKEN", "changed later", 1);
    EXPECT_STREQ(download_mint_access_token(), DEV_TOKEN);
}

TEST_F(StoreFetch, TicketDocumentsAsSent) {
    // A server of our own sees exactly what the POST carries.
    ASSERT_TRUE(ws->faults(R"([{"path":"/v1/download","status":200,"body":"u"}])"));
    std::string endpoint = ws->url("v1/download");
    DownloadMintRequest *r = download_mint_component(endpoint.c_str(), DEV_TOKEN, MACHINE_ID, "1.3.0", "core", "linux",
                                                     nullptr);
    ASSERT_NE(r, nullptr);
    poll_until_done([&] { return (i32)download_mint_poll(r); });
    download_mint_free(r);
    r = download_mint_template(endpoint.c_str(), DEV_TOKEN, MACHINE_ID, "1.3.0", "starter", 7);
    poll_until_done([&] { return (i32)download_mint_poll(r); });
    download_mint_free(r);
    HttpRequest *log = os_http_get(ws->url("_control/log?since=0").c_str());
    // Maps the request's state to the poll helper's convention: 0 while in flight, 1 for any end,
    // failed or not. The body check that follows tells those apart.
    ASSERT_EQ(poll_until_done([&] { return os_http_poll(log) == HTTP_STATE_IN_FLIGHT ? 0 : 1; }), 1);
    ScratchArena s;
    Allocator a = s.alloc();
    OsFileData body = {};
    ASSERT_TRUE(os_http_body(log, &body, &a));
    std::string text((const char *)body.data, body.size);
    // Encodes whole groups of three bytes and drops a tail of one or two, without padding. For
    // "type" the group "typ" is 0x747970, whose six-bit parts 29, 7, 37 and 48 give "dHlw"; the
    // "e" is left out.
    auto b64 = [](const std::string &t) {
        static const char *tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        for (; i + 2 < t.size(); i += 3) {
            uint32_t v = (u8)t[i] << 16 | (u8)t[i + 1] << 8 | (u8)t[i + 2];
            for (int k = 3; k >= 0; k--) out += tab[(v >> (6 * k)) & 63];
        }
        return out; // the prefix is enough to find the document
    };
    std::string component = "type JxDownloadRequest\nversion 1\n---\nmachine_id 0123456789abcdef\nversion 1.3.0\n"
                            "component core\nplatform linux\nedition binary\n";
    std::string templ = "type JxDownloadRequest\nversion 1\n---\nmachine_id 0123456789abcdef\nversion 1.3.0\n"
                        "template starter\nrevision 7\n";
    EXPECT_NE(text.find(b64(component).substr(0, 100)), std::string::npos);
    EXPECT_NE(text.find(b64(templ).substr(0, 80)), std::string::npos);
    // The server's log may hold the verdict on the token but not the token itself.
    EXPECT_EQ(text.find(DEV_TOKEN), std::string::npos);
    EXPECT_NE(text.find("\"auth\": \"ok\""), std::string::npos) << text.substr(0, 400);
}
