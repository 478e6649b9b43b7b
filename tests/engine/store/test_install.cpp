#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <thread>

#include "engine/store/engine_store_internal.h"
#include "os/os_files.h"
#include "store_service_util.h"
#include "store_zip_writer.h"

// Each test gets its own temp folder, engines root and arena, while the server belongs to the
// suite. Packs written by custom_pack land in the server's root and so stay there for later tests;
// a new test should pick a new file name.
struct StoreInstall : testing::Test {
    static WebService *ws;
    static void SetUpTestSuite() {
        store_test_setup();
        ws = new WebService();
        ASSERT_TRUE(ws->start());
    }
    static void TearDownTestSuite() {
        delete ws;
        ws = nullptr;
    }

    TempDir tmp;
    std::string root;
    Arena *arena = nullptr;
    Allocator alloc;
    void SetUp() override {
        ASSERT_NE(ws, nullptr);
        ASSERT_TRUE(ws->faults("[]"));
        root = tmp.join("engines");
        arena = ARENA_CREATE(JX_MIB(64), JX_MIB(1));
        alloc = allocator_arena(arena);
        // Zero does not mean no patience at all: ordinary installs complete with it set, so it
        // stands for no override. TearDown sets it again, which keeps a limit shortened by a
        // failed test away from the tests after it.
        engine_store_test_set_stall_ms(0);
        engine_store_test_set_disk_limit_ms(0);
    }
    void TearDown() override {
        engine_store_test_set_stall_ms(0);
        engine_store_test_set_disk_limit_ms(0);
        arena_destroy(arena);
    }

    // Reads the signed catalog and turns one release into packs with minted ticket addresses. It
    // returns an empty list on failure and uses EXPECT, because gtest's ASSERT macros can only
    // return from void functions; callers check the size before they index into the list.
    std::vector<PackSpec> release_packs(const std::string &version) {
        JxReleasesManifest *m = fetch_catalog(*ws, "releases.jxt", &alloc);
        EXPECT_NE(m, nullptr);
        if (!m) return {};
        const JxRelease *r = find_release(m, version);
        EXPECT_NE(r, nullptr);
        return r ? minted_packs(*ws, r, version) : std::vector<PackSpec>{};
    }

    // Narrows a release to one pack by name, still as a list so that it can go straight to
    // install. An unknown name gives an empty list, not a failure, which is why tests assert a
    // size of 1 afterwards.
    static std::vector<PackSpec> only(const std::vector<PackSpec> &all, const std::string &name) {
        for (const PackSpec &p : all) {
            if (p.name == name) return {p};
        }
        return {};
    }

    // Runs a whole job and returns its result. Any kind other than STORE_INSTALL_SDK becomes a
    // component add; templates take a request of their own and do not pass through here. The error
    // has to be read before the free, as it lives in the job.
    i32 install(u32 kind, const std::vector<PackSpec> &packs, const std::string &version, u32 *error = nullptr) {
        const JxReleaseComponent *c = make_components(arena, packs);
        StoreInstallJob *job = kind == STORE_INSTALL_SDK
                                   ? engine_store_sdk_install(root.c_str(), ws->base.c_str(), c, (u32)packs.size(),
                                                              version.c_str())
                                   : engine_store_component_add(root.c_str(), ws->base.c_str(), c, (u32)packs.size(),
                                                                version.c_str());
        EXPECT_NE(job, nullptr);
        i32 r = run_job(job);
        if (error) *error = engine_store_install_error(job);
        engine_store_install_free(job);
        return r;
    }

    // Serves `bytes` from the stand-in under packs/custom/<name>.
    PackSpec custom_pack(const std::string &name, const std::string &bytes, const std::string &component = "core") {
        // The hash and size are taken from the very bytes served, however broken the pack is, so a
        // job gets past the download and hash steps unless the test alters the spec afterwards.
        // The pack is marked required, since an SDK install takes only required components.
        write_text(ws->root() + "/packs/custom/" + name, bytes);
        return PackSpec{component, "packs/custom/" + name, sha512_hex_of(bytes), bytes.size(), true};
    }

    // A failed or cancelled job's staging tree is deleted in the background
    // once moved aside: empty once that deletion has had its time.
    bool staging_empty() const {
        // Polls instead of looking once, because the job ends before its tree is gone. False means
        // that something was still there when the wait ran out.
        return poll_until_done([&] { return list_dir(root + "/.staging").empty() ? 1 : 0; }) == 1;
    }

    // Polls until the check step, whose folder work runs on the worker, has ended.
    static void poll_past_check(StoreInstallJob *job) {
        poll_until_done([&] {
            i32 r = engine_store_install_poll(job);
            return r != STORE_JOB_RUNNING || engine_store_install_step(job) != STORE_STEP_CHECK ? 1 : 0;
        });
    }
};
WebService *StoreInstall::ws = nullptr;

static TemplateInstallRequest template_request(const std::string &root, const std::string &version,
                                               const std::string &name, const std::string &url,
                                               const std::string &sha512, u64 size, const std::string &base) {
    // The request holds bare char pointers, so the strings live in a static array past the return.
    // Each call overwrites that array: a request made earlier then reads the new values, and only
    // the latest one may be used.
    static std::string keep[6];
    keep[0] = root, keep[1] = version, keep[2] = name, keep[3] = url, keep[4] = sha512, keep[5] = base;
    TemplateInstallRequest r = {};
    r.engines_root = keep[0].c_str();
    // The version serves as both the folder and the engine version. The revision is fixed at 3 to
    // agree with the starter-r3.zip packs that the tests read.
    r.folder = keep[1].c_str();
    r.name = keep[2].c_str();
    r.engine_version = keep[1].c_str();
    r.revision = 3;
    r.sha512 = keep[4].c_str();
    r.size = size;
    r.url = keep[3].c_str();
    r.base_url = keep[5].c_str();
    return r;
}

TEST_F(StoreInstall, EndToEndSdkComponentTemplateThenRemoveAndReinstall) {
    std::vector<PackSpec> packs = release_packs("1.3.0");
    ASSERT_EQ(packs.size(), 4u);
    // Shows that the packs carry minted addresses, so the install below downloads through tickets
    // and not from plain paths.
    for (const PackSpec &p : packs) ASSERT_NE(p.url.find("?ticket="), std::string::npos) << p.url;

    // The SDK, driven frame by frame; progress never runs backwards or past the total.
    const JxReleaseComponent *c = make_components(arena, packs);
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), c, (u32)packs.size(), "1.3.0");
    ASSERT_NE(job, nullptr);
    u64 total = 0, last = 0;
    std::set<u32> steps;
    // Every poll is followed by a look at progress, so the order is tested for each step a caller
    // could see and not just at the end.
    i32 r = poll_until_done([&] {
        i32 res = engine_store_install_poll(job);
        u64 done = 0;
        engine_store_install_progress(job, &done, &total);
        EXPECT_GE(done, last);
        EXPECT_LE(done, total);
        last = done;
        steps.insert(engine_store_install_step(job));
        // When the job has failed the error is compared with itself, so this asks for 0 only while
        // the job is running or done.
        EXPECT_EQ(engine_store_install_error(job), res == STORE_JOB_FAILED ? engine_store_install_error(job) : 0u);
        return res;
    });
    ASSERT_EQ(r, STORE_JOB_DONE);
    // Four packs go in, but an SDK install counts only the required ones, and the total equals the
    // core pack's size.
    EXPECT_EQ(total, only(packs, "core")[0].size) << "only the required component";
    EXPECT_EQ(last, total);
    EXPECT_TRUE(steps.count(STORE_STEP_EXTRACT));
    EXPECT_EQ(engine_store_install_step(job), STORE_STEP_DONE);
    engine_store_install_free(job);
    std::string engine = root + "/1.3.0";
    struct stat st;
    ASSERT_EQ(stat((engine + "/jxbuild").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the executable bit comes from the entry's mode";
    ASSERT_EQ(stat((engine + "/jxsdk.jxt").c_str(), &st), 0);
    // The manifest is the counterpart to jxbuild: a plain file must not gain the executable bit
    // just by being unpacked.
    EXPECT_FALSE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(staging_empty());

    // A component added on request.
    ASSERT_EQ(install(STORE_INSTALL_COMPONENT, only(packs, "wasm"), "1.3.0"), STORE_JOB_DONE);

    // A template for the installed engine.
    std::string endpoint = ws->url("v1/download");
    DownloadMintRequest *m = download_mint_template(endpoint.c_str(), DEV_TOKEN, MACHINE_ID, "1.3.0", "starter", 3);
    ASSERT_EQ(poll_until_done([&] { return (i32)download_mint_poll(m); }), DOWNLOAD_MINT_OK);
    String url;
    // The address is taken with the arena's allocator before the request is freed, since it is
    // used afterwards. It is then read as a C string, so it has to end in a zero byte.
    download_mint_url(&url, m, &alloc);
    download_mint_free(m);
    std::string pack = read_text(ws->root() + "/packs/1.3.0/templates/starter-r3.zip");
    TemplateInstallRequest req =
        template_request(root, "1.3.0", "starter", url.value, sha512_hex_of(pack), pack.size(), ws->base);
    job = engine_store_template_install(&req);
    ASSERT_EQ(run_job(job), STORE_JOB_DONE);
    engine_store_install_free(job);
    std::string receipt = read_text(engine + "/templates/starter/download.jxt");
    // The receipt is compared byte for byte, so a change in field order, quoting or the final
    // newline fails here. It ties the folder to its engine version, revision and pack hash.
    EXPECT_EQ(receipt, "type JxTemplateReceipt\nversion 1\n---\nname \"starter\"\nengine_version \"1.3.0\"\nrevision 3\n"
                       "sha512 \"" + sha512_hex_of(pack) + "\"\n");
    EXPECT_FALSE(exists(engine + "/templates/starter/LICENSE.txt")) << "entries outside the prefix are ignored";
    EXPECT_TRUE(exists(engine + "/templates/starter/src/main.cpp"));
    // Asking again finds it present and downloads nothing.
    job = engine_store_template_install(&req);
    EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_DONE);
    engine_store_install_free(job);

    // The inventory read back.
    InstalledSdkList list = {};
    engine_store_list_sdks(root.c_str(), &list, &alloc);
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.entries[0].version, "1.3.0");
    EXPECT_STREQ(list.entries[0].mode, "precompiled");
    // The listed size has to agree with a fresh walk of the folder, templates and added components
    // included.
    EXPECT_EQ(list.entries[0].size_bytes, engine_store_tree_size(engine.c_str()));
    InstalledComponentEntry comps[8];
    ASSERT_EQ(engine_store_list_components(root.c_str(), "1.3.0", comps, 8, nullptr), 2u);
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.3.0", "starter"), TEMPLATE_DOWNLOADED);
    // Nobody asked for the "empty" template here, so it came with an installed pack and reads as
    // present, while "starter", fetched by the job above, reads as downloaded.
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.3.0", "empty"), TEMPLATE_PRESENT);

    // Uninstalls.
    EXPECT_EQ(engine_store_component_remove(root.c_str(), "1.3.0", "wasm"), 0);
    EXPECT_EQ(engine_store_list_components(root.c_str(), "1.3.0", comps, 8, nullptr), 1u);
    EXPECT_EQ(engine_store_template_remove(root.c_str(), "1.3.0", "starter"), 0);
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.3.0", "starter"), TEMPLATE_ABSENT);
    // The third argument names the default version. When it equals the one to be removed the call
    // returns 1 and deletes nothing; with an empty default the same removal returns 0.
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "1.3.0", "1.3.0"), 1) << "the default stays";
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "1.3.0", ""), 0);
    EXPECT_FALSE(exists(engine));

    // A reinstall over a leftover staging folder does not carry the leftover in.
    write_text(root + "/.staging/1.3.0/leftover.txt", "old junk");
    ASSERT_EQ(install(STORE_INSTALL_SDK, packs, "1.3.0"), STORE_JOB_DONE);
    EXPECT_FALSE(exists(engine + "/leftover.txt"));
    Allocator a = alloc;
    EXPECT_TRUE(engine_store_sdk_manifest_read(root.c_str(), "1.3.0", nullptr, &a));
    EXPECT_TRUE(staging_empty());
}

TEST_F(StoreInstall, ReinstallSwapsTheFolderAndRemovesTheOldOne) {
    std::vector<PackSpec> core = only(release_packs("1.2.0"), "core");
    ASSERT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE);
    // The marker is in no pack, so its absence after the second install proves that the folder was
    // replaced and not unpacked over.
    write_text(root + "/1.2.0/marker.txt", "from the first install");
    // The replaced install is set aside under the name 1.2.0.old, so a leftover of that name
    // stands in the way of the swap and has to be dealt with as well.
    write_text(root + "/1.2.0.old/stale.txt", "left by an earlier run");
    ASSERT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE);
    EXPECT_FALSE(exists(root + "/1.2.0/marker.txt"));
    EXPECT_FALSE(exists(root + "/1.2.0.old"));
}

// Every fault ends the job with its error kind, leaves the installed version
// as it was and leaves no staging folder behind.
TEST_F(StoreInstall, FaultsLeaveTheInstalledVersionAlone) {
    std::vector<PackSpec> core = only(release_packs("1.2.0"), "core");
    ASSERT_EQ(core.size(), 1u);
    ASSERT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE);
    write_text(root + "/1.2.0/marker.txt", "installed");

    std::string sdk = read_text(ws->root() + "/packs/1.2.0/jx-1.2.0-linux-core.zip");
    std::string manifest = sdk_manifest("1.2.0");
    // Builds a pack that is fine apart from the extra entries: it has a manifest and one ordinary
    // file, so a refusal can only come from what was added. Called with nothing extra, it gives
    // the good pack used for the truncated and upper-case specs.
    auto with = [&](std::vector<TestZipEntry> extra) {
        std::vector<TestZipEntry> e = {{"jx-sdk/jxsdk.jxt", manifest}, {"jx-sdk/bin/a.txt", "a"}};
        e.insert(e.end(), extra.begin(), extra.end());
        return test_zip(e);
    };
    std::string good_zip = with({});

    struct Case {
        std::string what;
        std::string faults;
        PackSpec pack;
        u32 error;
        std::string log;
        u64 stall_ms = 0;
    };
    PackSpec wrong_sha = core[0];
    // Flips one digit to a value that surely differs while keeping the hash 128 characters long
    // and valid hex, so the job fails at the comparison and not on the format.
    wrong_sha.sha512[5] = wrong_sha.sha512[5] == 'a' ? 'b' : 'a';
    PackSpec wrong_size = core[0];
    wrong_size.size += 1;
    PackSpec upper = custom_pack("upper.zip", good_zip);
    for (char &ch : upper.sha512) ch = (char)toupper(ch);
    // The custom packs are hashed after they were spoiled, so those rows reach the unpacking or
    // finish step and fail there with STORE_ERROR_OTHER. The truncated zip loses 30 bytes, more
    // than the 22 of a zip's end record without a comment, so it cannot be opened. The stall row
    // alone shortens the stall limit, to 400 ms; the rest leave it at 0.
    const Case cases[] = {
        {"wrong sha512", "[]", wrong_sha, STORE_ERROR_SHA512, "engine_store: sha512 mismatch for "},
        {"corrupted body", R"([{"path":"/packs/1.2.0/*","corrupt":true}])", core[0], STORE_ERROR_SHA512,
         "engine_store: sha512 mismatch for "},
        {"truncated zip", "[]", custom_pack("trunc.zip", good_zip.substr(0, good_zip.size() - 30)),
         STORE_ERROR_OTHER, "engine_store: failed to open pack "},
        {"zip-slip", "[]", custom_pack("slip.zip", with({{"jx-sdk/../../evil.txt", "x"}})), STORE_ERROR_OTHER,
         "engine_store: unsafe entry name jx-sdk/../../evil.txt — refusing to extract"},
        {"absolute name", "[]", custom_pack("abs.zip", with({{"jx-sdk//etc/evil", "x"}})), STORE_ERROR_OTHER,
         "engine_store: unsafe entry name jx-sdk//etc/evil — refusing to extract"},
        {"drive name", "[]", custom_pack("drive.zip", with({{"jx-sdk/d:/x", "x"}})), STORE_ERROR_OTHER,
         "engine_store: unsafe entry name jx-sdk/d:/x"},
        {"no manifest", "[]", custom_pack("nomanifest.zip", test_zip({{"other/jxsdk.jxt", manifest}})),
         STORE_ERROR_OTHER, "engine_store: install produced no jxsdk.jxt (empty/bad pack) at "},
        {"stall mid-body", R"([{"path":"/packs/1.2.0/*","stall":20,"stall_after":500}])", core[0],
         STORE_ERROR_DOWNLOAD, "engine_store: download stalled for ", 400},
        {"403", R"([{"path":"/packs/1.2.0/*","status":403}])", core[0], STORE_ERROR_DOWNLOAD, "(status 403)"},
        {"404", R"([{"path":"/packs/1.2.0/*","status":404}])", core[0], STORE_ERROR_DOWNLOAD, "(status 404)"},
        {"connection reset", R"([{"path":"/packs/1.2.0/*","reset":true}])", core[0], STORE_ERROR_DOWNLOAD,
         "engine_store: download transport error for "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ws->faults(c.faults));
        engine_store_test_set_stall_ms(c.stall_ms);
        LogSince log;
        u32 error = 0;
        EXPECT_EQ(install(STORE_INSTALL_SDK, {c.pack}, "1.2.0", &error), STORE_JOB_FAILED);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(log.has(c.log)) << log.text();
        // The marker would be gone after any swap, even one to an identical install, so it shows
        // that the failed job never reached the installed folder.
        EXPECT_EQ(read_text(root + "/1.2.0/marker.txt"), "installed");
        EXPECT_FALSE(exists(root + "/1.2.0.old"));
        EXPECT_TRUE(staging_empty());
        // Without its jx-sdk/ prefix the entry reads ../../evil.txt, which from .staging/1.2.0
        // leads to the engines root. The folder above the root is looked at as well.
        EXPECT_FALSE(exists(tmp.path + "/evil.txt"));
        EXPECT_FALSE(exists(root + "/evil.txt"));
    }
    // Limits and faults are cleared before the closing installs, which are meant to succeed.
    engine_store_test_set_stall_ms(0);
    ASSERT_TRUE(ws->faults("[]"));
    EXPECT_EQ(install(STORE_INSTALL_SDK, {upper}, "1.2.0"), STORE_JOB_DONE) << "hash text compared without case";
    // A body shorter than the catalog says is the hash's to judge; a longer
    // one is refused where it passes that size (below).
    LogSince log;
    EXPECT_EQ(install(STORE_INSTALL_SDK, {wrong_size}, "1.2.0"), STORE_JOB_DONE) << wrong_size.size;
    EXPECT_FALSE(log.has("engine_store:")) << log.text();
}

// A download waiting on its own disk is not stalled: the flushes of its move
// into place held past the stall limit still end in an install. A disk that
// never answers ends the job once one call has waited past the disk limit,
// with a line naming the disk and the file (neither a stall nor the
// connection), and the installed version stays as it was.
TEST_F(StoreInstall, ADownloadWaitingOnItsOwnDiskIsNotStalled) {
    std::vector<PackSpec> core = only(release_packs("1.2.0"), "core");
    ASSERT_EQ(core.size(), 1u);
    ASSERT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE);
    const std::string staging = root + "/.staging/1.2.0";
    // Long enough that an ordinary local download does not trip it, short enough to wait out: the
    // flushes are held for 2000 * 3 / 2 = 3000 ms each, a full second past the limit.
    const u64 stall_ms = 2000;
    engine_store_test_set_stall_ms(stall_ms);
    {
        SCOPED_TRACE("two flushes held past the stall limit");
        write_text(root + "/1.2.0/marker.txt", "installed");
        FlushHold hold(staging, stall_ms * 3 / 2);
        LogSince log;
        EXPECT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE) << log.text();
        // Both flushes of this one-pack install happen under its staging folder and each waited
        // past the stall limit. A change in how often the store flushes there changes this count.
        EXPECT_EQ(hold.held(), 2u);
        EXPECT_FALSE(log.has("engine_store:")) << log.text();
        EXPECT_FALSE(exists(root + "/1.2.0/marker.txt")) << "the new install took the folder's place";
        EXPECT_TRUE(exists(root + "/1.2.0/jxsdk.jxt"));
    }
    // Past the stall limit, so the stall rule would end it first if it ran.
    engine_store_test_set_disk_limit_ms(stall_ms * 3 / 2);
    // The two cases place the wait differently: one holds every file call of the download, the
    // other lets the writes through and holds only the flush.
    struct Case {
        const char *what;
        bool flush_only;
    };
    const Case cases[] = {{"every file call held", false}, {"the flush held", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written again for each case, because the successful install above replaced the folder
        // and took the earlier marker with it.
        write_text(root + "/1.2.0/marker.txt", "installed");
        LogSince log;
        u32 error = 0;
        i32 result = 0;
        {
            // Only one of the two holders is made. Both pointers end with the block, so the hold
            // is released before the checks below, which need the disk to answer for the staging
            // tree to be deleted.
            std::unique_ptr<FlushHold> flush;
            std::unique_ptr<DownloadDiskHeld> every;
            if (c.flush_only) flush = std::make_unique<FlushHold>(staging, 0);
            else every = std::make_unique<DownloadDiskHeld>();
            result = install(STORE_INSTALL_SDK, core, "1.2.0", &error);
        } // the disk answers again
        EXPECT_EQ(result, STORE_JOB_FAILED);
        EXPECT_EQ(error, (u32)STORE_ERROR_DISK_SLOW) << "a disk that does not answer is no network failure";
        std::string line = log.line_with("engine_store: the disk did not answer for ");
        EXPECT_NE(line.find("ERROR"), std::string::npos) << log.text();
        // Matching on the staging folder with its slash asks for a file inside it, so the message
        // has to name the file that was waited on.
        EXPECT_NE(line.find(staging + "/"), std::string::npos) << line;
        EXPECT_FALSE(log.has("download stalled")) << log.text();
        EXPECT_FALSE(log.has("transport error")) << log.text();
        EXPECT_EQ(read_text(root + "/1.2.0/marker.txt"), "installed");
        EXPECT_TRUE(staging_empty());
    }
}

// A pack's body is held to the size its signed catalog declares: one that
// is longer, or never ends, fails the job as a download at that size, with
// no part file, nothing installed and the installed version untouched.
TEST_F(StoreInstall, APackLongerThanItsCatalogSaysFailsAtThatSize) {
    std::vector<PackSpec> core = only(release_packs("1.2.0"), "core");
    ASSERT_EQ(core.size(), 1u);
    ASSERT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE);
    write_text(root + "/1.2.0/marker.txt", "installed");
    std::string sdk = read_text(ws->root() + "/packs/1.2.0/jx-1.2.0-linux-core.zip");
    PackSpec short_size = custom_pack("short.zip", sdk);
    // The hash still fits the whole body and only the size is one lower, so nothing but the size
    // rule can refuse this pack.
    short_size.size -= 1;
    std::string declared = std::to_string(core[0].size);
    struct Case {
        std::string what;
        std::string faults;
        PackSpec pack;
        std::string log;
    };
    // There are two ways to be too long. A server that states a length over the catalog's is
    // refused on that statement, "more than the"; an endless body is caught while it arrives, when
    // it "passes the" size, with or without chunks.
    const Case cases[] = {
        {"catalog size one short", "[]", short_size,
         "announces a body of " + declared + " bytes, more than the " + std::to_string(short_size.size) +
             " bytes expected"},
        {"padded body", R"([{"path":"/packs/1.2.0/*","pad":100000}])", core[0],
         "more than the " + declared + " bytes expected"},
        {"endless body", R"([{"path":"/packs/1.2.0/*","endless":true}])", core[0],
         "passes the " + declared + " bytes expected"},
        {"endless chunks", R"([{"path":"/packs/1.2.0/*","endless":true,"chunked":65536}])", core[0],
         "passes the " + declared + " bytes expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ws->faults(c.faults));
        LogSince log;
        const JxReleaseComponent *comp = make_components(arena, {c.pack});
        StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), comp, 1, "1.2.0");
        ASSERT_NE(job, nullptr);
        // Gives up once the staging folder holds 8 MiB past the declared
        // size: a store that does not hold the size would fill the disk.
        u64 most = 0;
        i32 r = poll_until_done([&] {
            // Measured before each poll and kept as a maximum, so a file that grew and was deleted
            // again still counts as long as one poll saw it.
            most = std::max(most, engine_store_tree_size((root + "/.staging").c_str()));
            if (most > c.pack.size + (8u << 20)) return -1;
            return engine_store_install_poll(job);
        });
        // The -1 comes from the test's own guard while the job is still going, so the job is
        // cancelled before it is freed.
        if (r == -1) engine_store_install_cancel(job);
        EXPECT_EQ(r, STORE_JOB_FAILED);
        // Nothing past the declared size may reach the disk, not even for a moment that a poll can
        // see: a pack declared as 1000 bytes may leave at most 1000 in staging.
        EXPECT_LE(most, c.pack.size);
        EXPECT_EQ(engine_store_install_error(job), (u32)STORE_ERROR_DOWNLOAD);
        engine_store_install_free(job);
        std::string warn = log.line_with(c.log);
        EXPECT_NE(warn.find("WARN"), std::string::npos) << log.text();
        // Compares the address without its ticket. A custom pack has no question mark, in which
        // case find gives npos and substr keeps the whole address.
        std::string address = c.pack.url.substr(0, c.pack.url.find('?'));
        EXPECT_NE(warn.find(address), std::string::npos) << warn;
        EXPECT_TRUE(log.has("engine_store: download transport error for ")) << log.text();
        EXPECT_EQ(read_text(root + "/1.2.0/marker.txt"), "installed");
        EXPECT_TRUE(staging_empty());
    }
    // A template is held to its catalog's size the same way.
    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/1.2.0/templates/*","endless":true}])"));
    std::string pack = read_text(ws->root() + "/packs/1.2.0/templates/starter-r3.zip");
    // This address is relative and is completed with the base address, unlike the minted one in
    // the end-to-end test.
    TemplateInstallRequest req = template_request(root, "1.2.0", "starter", "packs/1.2.0/templates/starter-r3.zip",
                                                  sha512_hex_of(pack), pack.size(), ws->base);
    LogSince log;
    StoreInstallJob *job = engine_store_template_install(&req);
    ASSERT_NE(job, nullptr);
    u64 most = 0;
    i32 r = poll_until_done([&] {
        most = std::max(most, engine_store_tree_size((root + "/.staging").c_str()));
        if (most > pack.size() + (8u << 20)) return -1;
        return engine_store_install_poll(job);
    });
    if (r == -1) engine_store_install_cancel(job);
    EXPECT_EQ(r, STORE_JOB_FAILED);
    EXPECT_LE(most, pack.size());
    EXPECT_EQ(engine_store_install_error(job), (u32)STORE_ERROR_DOWNLOAD);
    engine_store_install_free(job);
    EXPECT_TRUE(log.has("passes the " + std::to_string(pack.size()) + " bytes expected")) << log.text();
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.2.0", "starter"), TEMPLATE_ABSENT);
    EXPECT_TRUE(staging_empty());
}

// Extraction runs on the store's worker: polls only watch its progress,
// which moves forward entry by entry to the last.
TEST_F(StoreInstall, ExtractsSafeNamesOnTheWorker) {
    std::string big(3 << 20, 'b');
    std::string huge(9 << 20, 'h');
    // The names probe the rule against climbing out: "a..b" and "...x" contain dots but are not
    // "..", and ".hidden" is an ordinary name, so all must be unpacked. The octal modes are Unix
    // file modes: 040755 is a folder, 0100755 an executable file. The large entries stretch the
    // extraction over more polls.
    std::string zip = test_zip({
        {"jx-sdk/", "", 040755},
        {"jx-sdk/jxsdk.jxt", sdk_manifest("2.0")},
        {"jx-sdk/bin/", "", 040755},
        {"jx-sdk/a..b/c", "1"},
        {"jx-sdk/...x", "2"},
        {"jx-sdk/.hidden", "3"},
        {"jx-sdk/tool", "#!/bin/sh\n", 0100755},
        {"other/ignored.txt", "4"},
        {"jx-sdk/p1", big},
        {"jx-sdk/p2", big},
        {"jx-sdk/huge", huge},
        {"jx-sdk/p3", big},
    });
    PackSpec p = custom_pack("names.zip", zip);
    const JxReleaseComponent *c = make_components(arena, {p});
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), c, 1, "2.0");
    std::vector<u32> seen;
    i32 r = poll_until_done([&] {
        i32 res = engine_store_install_poll(job);
        // Collected only during the extract step, since the index is meaningful for the unpacking
        // alone.
        if (job->step == STORE_STEP_EXTRACT) seen.push_back(job->entry_index);
        return res;
    });
    ASSERT_EQ(r, STORE_JOB_DONE);
    engine_store_install_free(job);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The pack has 12 entries, the ignored one included. Their indexes run from 0 to 11, and 12 is
    // the value after the last has been handled.
    for (u32 index : seen) EXPECT_LE(index, 12u);
    std::string e = root + "/2.0";
    for (const char *f : {"/a..b/c", "/...x", "/.hidden", "/tool", "/p3", "/huge"}) EXPECT_TRUE(exists(e + f)) << f;
    EXPECT_TRUE(std::filesystem::is_directory(e + "/bin"));
    EXPECT_FALSE(exists(e + "/ignored.txt"));
    EXPECT_EQ(access((e + "/tool").c_str(), X_OK), 0);
    EXPECT_EQ(std::filesystem::file_size(e + "/huge"), huge.size());
}

// The pack's memory is given back behind the extraction; entries whose data
// lies before others in the file are still read whole.
TEST_F(StoreInstall, ExtractsWhateverTheDirectoryOrder) {
    // Over 32 MiB, so the downloaded file is also cut down in steps.
    std::vector<TestZipEntry> entries = {{"jx-sdk/jxsdk.jxt", sdk_manifest("3.0")}};
    // Each file is 4 MiB of its own letter, from "a" for f0 to "i" for f8, so data read from the
    // wrong place shows up as the wrong letter. Nine of them make 36 MiB.
    for (int i = 0; i < 9; i++) entries.push_back({"jx-sdk/f" + std::to_string(i), std::string(4 << 20, 'a' + i)});
    PackSpec p = custom_pack("reversed.zip", test_zip(entries, true));
    ASSERT_EQ(install(STORE_INSTALL_SDK, {p}, "3.0"), STORE_JOB_DONE);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(read_text(root + "/3.0/f" + std::to_string(i)), std::string(4 << 20, 'a' + i));
    }
    EXPECT_TRUE(staging_empty());
    // Checks the cutting of a file by itself: 1000 bytes cut to 10 keep the first ten, and a path
    // without a file reports false.
    TempDir t;
    write_text(t.join("f"), std::string(1000, 'x'));
    EXPECT_TRUE(os_file_truncate(t.join("f").c_str(), 10));
    EXPECT_EQ(read_text(t.join("f")), std::string(10, 'x'));
    EXPECT_FALSE(os_file_truncate(t.join("missing").c_str(), 0));
}

TEST_F(StoreInstall, ChecksBeforeAnythingIsFetched) {
    LogSince log;
    // A component add without its engine; a template without its engine.
    std::vector<PackSpec> packs = {{"wasm", "packs/none.zip", std::string(128, 'a'), 10, false}};
    u32 error = 9;
    EXPECT_EQ(install(STORE_INSTALL_COMPONENT, packs, "9.9.9", &error), STORE_JOB_FAILED);
    EXPECT_EQ(error, STORE_ERROR_OTHER);
    EXPECT_TRUE(log.has("engine_store: component add requires an existing base install of 9.9.9 at " + root));
    TemplateInstallRequest req = template_request(root, "9.9.9", "starter", "x.zip", std::string(128, 'a'), 5, "");
    StoreInstallJob *job = engine_store_template_install(&req);
    EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_FAILED);
    engine_store_install_free(job);
    EXPECT_TRUE(log.has("engine_store: template starter needs engine 9.9.9 installed at " + root));

    // Names that cannot become folders, and templates with nothing to fetch.
    struct Bad {
        std::string version, component;
    };
    // Each row spoils one half and keeps the other valid. Version and component name both become
    // parts of paths, so "..", an empty version and names with slashes that climb have to be
    // refused.
    for (const Bad &b : {Bad{"../escape", "core"}, Bad{"1.0", "../../x"}, Bad{"", "core"}, Bad{"..", "core"}}) {
        std::vector<PackSpec> p = {{b.component, "packs/x.zip", std::string(128, 'a'), 10, true}};
        EXPECT_EQ(install(STORE_INSTALL_SDK, p, b.version), STORE_JOB_FAILED) << b.version << " " << b.component;
    }
    EXPECT_FALSE(exists(tmp.path + "/escape"));
    // One name for each refused form: 64 characters long, empty, beginning with an underscore, and
    // containing a dot.
    for (const std::string &name : {std::string(64, 'a'), std::string(""), std::string("_x"), std::string("a.b")}) {
        req = template_request(root, "1.0", name, "x.zip", std::string(128, 'a'), 5, "");
        job = engine_store_template_install(&req);
        EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_FAILED) << name;
        engine_store_install_free(job);
        EXPECT_TRUE(log.has("engine_store: template '" + name + "' has nothing to download"));
    }
    req = template_request(root, "1.0", "starter", "", std::string(128, 'a'), 5, "");
    job = engine_store_template_install(&req);
    EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_FAILED);
    engine_store_install_free(job);

    // Pack size limit and free space.
    std::vector<PackSpec> too_big = {{"core", "packs/x.zip", std::string(128, 'a'), 4294967295ull, true}};
    EXPECT_EQ(install(STORE_INSTALL_SDK, too_big, "1.0", &error), STORE_JOB_FAILED);
    EXPECT_EQ(error, STORE_ERROR_OTHER);
    EXPECT_TRUE(log.has("is 4294967295 bytes, at or over the 4294967295 byte limit"));
    // Packs just under the limit each, more than any disk holds together.
    std::vector<PackSpec> no_room;
    for (int i = 0; i < 1000; i++)
        no_room.push_back({"c" + std::to_string(i), "packs/x.zip", std::string(128, 'a'), 4294967294ull, true});
    EXPECT_EQ(install(STORE_INSTALL_SDK, no_room, "1.0", &error), STORE_JOB_FAILED);
    EXPECT_TRUE(log.has("engine_store: insufficient disk space at " + root));
    EXPECT_TRUE(staging_empty());

    // A job that fails its checks still names its staging folder, which was never made.
    struct Early {
        u32 kind;
        std::vector<PackSpec> packs;
    };
    // Both jobs fail during their first poll, one for want of a base install and one for its pack
    // size. The staging path is worked out at creation, so it can be read after such a failure
    // even though no folder was made.
    for (const Early &e : {Early{STORE_INSTALL_COMPONENT, packs}, Early{STORE_INSTALL_SDK, too_big}}) {
        const JxReleaseComponent *c = make_components(arena, e.packs);
        job = e.kind == STORE_INSTALL_SDK ? engine_store_sdk_install(root.c_str(), "", c, 1, "9.9.9")
                                          : engine_store_component_add(root.c_str(), "", c, 1, "9.9.9");
        EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_FAILED);
        ASSERT_NE(job->staging, nullptr) << e.kind;
        EXPECT_EQ(std::string(job->staging), root + "/.staging/9.9.9");
        EXPECT_FALSE(exists(job->staging));
        EXPECT_EQ(engine_store_install_error(job), STORE_ERROR_OTHER);
        engine_store_install_free(job);
    }

    // A release without required components goes straight to the finish, which fails.
    std::vector<PackSpec> optional = {{"extra", "packs/x.zip", std::string(128, 'a'), 10, false}};
    EXPECT_EQ(install(STORE_INSTALL_SDK, optional, "1.0"), STORE_JOB_FAILED);
    EXPECT_TRUE(log.has("engine_store: install produced no jxsdk.jxt (empty/bad pack) at " + root + "/.staging/1.0"));
}

TEST_F(StoreInstall, CancelDeletesTheStagingFolder) {
    // The body stops after its first bytes and the connection stays open, which parks the job in
    // its download step for as long as the test needs.
    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/1.2.0/*","hold":true,"stall_after":100}])"));
    std::vector<PackSpec> core = only(release_packs("1.2.0"), "core");
    const JxReleaseComponent *c = make_components(arena, core);
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), c, 1, "1.2.0");
    EXPECT_EQ(engine_store_install_error(job), 0u);
    poll_past_check(job);
    EXPECT_EQ(engine_store_install_step(job), STORE_STEP_DOWNLOAD);
    EXPECT_TRUE(exists(root + "/.staging/1.2.0"));
    engine_store_install_cancel(job);
    // A cancelled job can still be polled: it reports failed, with the general error and not a
    // download error.
    EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_FAILED);
    EXPECT_EQ(engine_store_install_error(job), STORE_ERROR_OTHER);
    // Looked at once without waiting, unlike staging_empty: the folder must be away from this path
    // as soon as the cancel returns, since the next job for the version stages into the same
    // place.
    EXPECT_FALSE(exists(root + "/.staging/1.2.0"));
    engine_store_install_free(job);
    engine_store_install_cancel(nullptr);
    engine_store_install_free(nullptr);
}

TEST_F(StoreInstall, CancellingAJobWhoseVersionLeavesTheRootTouchesNothingOutside) {
    // The version below would stage at .staging/.staging/../../x, which comes out as x right under
    // the engines root. A cancel that deleted that path would take this file with it.
    write_text(root + "/x/keep.txt", "keep");
    for (u32 kind : {(u32)STORE_INSTALL_SDK, (u32)STORE_INSTALL_COMPONENT}) {
        StoreInstallJob *job = engine_store_install_create(root.c_str(), "http://base", nullptr, 0, ".staging/../../x",
                                                           1, kind);
        ASSERT_NE(job, nullptr);
        // No path is kept for a version that leaves the root, so cancelling has nothing to delete.
        // Code that uses the field has to allow for null.
        EXPECT_EQ(job->staging, nullptr);
        engine_store_install_cancel(job);
        engine_store_install_poll(job);
        engine_store_install_free(job);
        EXPECT_TRUE(exists(root + "/x/keep.txt"));
    }
}

TEST_F(StoreInstall, SweepRemovesOnlyStaleStagingAndNeverFollowsLinks) {
    std::string staging = root + "/.staging";
    write_text(staging + "/old/a/file", "x");
    write_text(staging + "/recent/file", "x");
    write_text(tmp.join("outside/keep.txt"), "keep");
    // A link to a folder outside the root: the sweep must delete the link itself and not walk
    // through it into the target.
    std::filesystem::create_directory_symlink(tmp.join("outside"), staging + "/link");
    u64 now_us = os_unix_time_ms() * 1000;
    // Sets times in microseconds, 3600000000 to the hour. It runs after the files are written,
    // because creating an entry would refresh its folder's time again.
    auto age = [&](const std::string &dir, u64 hours) {
        for (auto &e : std::filesystem::recursive_directory_iterator(dir))
            os_set_file_time(e.path().c_str(), now_us - hours * 3600000000ull);
        os_set_file_time(dir.c_str(), now_us - hours * 3600000000ull);
    };
    // 25 and 23 hours lie on either side of the age at which a staging folder counts as stale.
    age(staging + "/old", 25);
    age(staging + "/recent", 23);
    // A tree moved aside to be deleted goes however fresh; a running
    // template job's folder whose name merely holds the word stays.
    std::string discarded = staging + "/~1.0-cancelled-install-00000000000000ff";
    std::string running = staging + "/1.0-template-x-cancelled-y-00000000000000ff";
    write_text(discarded + "/d/file", "x");
    write_text(running + "/file", "x");
    // A tree an earlier test moved aside may still be being deleted; the
    // sweep leaves discards to a deletion that runs.
    ASSERT_TRUE(wait_until([] { return !store_deletions_running(); },
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
    LogSince log;
    engine_store_sweep_staging(root.c_str());
    EXPECT_FALSE(exists(staging + "/old"));
    EXPECT_TRUE(exists(staging + "/recent"));
    EXPECT_FALSE(exists(discarded));
    EXPECT_TRUE(exists(running));
    EXPECT_FALSE(exists(staging + "/link"));
    EXPECT_EQ(read_text(tmp.join("outside/keep.txt")), "keep");
    EXPECT_TRUE(log.has("engine_store: removing stale staging folder " + staging + "/old"));
}

TEST_F(StoreInstall, FullDiskFailsCleanly) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::string mnt = tmp.join("small");
    std::filesystem::create_directories(mnt);
    // The free-space check asks for the pack's size plus 268435456 bytes, which is 256 MiB. A disk
    // of 300 MiB leaves 44 MiB for the pack and the installed version, so the first install passes
    // the check.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=300m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The fixture's root is moved onto the small disk, so the helpers that build paths from it,
    // staging_empty among them, follow along.
    root = mnt + "/engines";
    std::vector<PackSpec> core = only(release_packs("1.2.0"), "core");
    ASSERT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE);
    write_text(root + "/1.2.0/marker.txt", "installed");

    // The free-space check passes; then the disk fills up before the pack lands.
    const JxReleaseComponent *c = make_components(arena, core);
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), c, 1, "1.2.0");
    poll_past_check(job);
    EXPECT_EQ(engine_store_install_step(job), STORE_STEP_DOWNLOAD);
    {
        std::ofstream fill(mnt + "/filler", std::ios::binary);
        std::string chunk(1 << 20, 'f');
        // Writes until the stream fails. The file is not removed afterwards, which keeps the disk
        // full for the last install as well.
        while (fill.write(chunk.data(), chunk.size())) {
        }
    }
    EXPECT_EQ(run_job(job), STORE_JOB_FAILED);
    EXPECT_EQ(engine_store_install_error(job), STORE_ERROR_NO_SPACE) << "a full disk, not a lost connection";
    engine_store_install_free(job);
    EXPECT_EQ(read_text(root + "/1.2.0/marker.txt"), "installed");
    EXPECT_TRUE(staging_empty());

    // With the disk still full the check refuses at once.
    LogSince log;
    EXPECT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_FAILED);
    EXPECT_TRUE(log.has("engine_store: insufficient disk space at " + root));
    // A lazy unmount succeeds even while something still has a file open there, and the temp
    // folder is then an ordinary one again for its own cleanup.
    umount2(mnt.c_str(), MNT_DETACH);
}

// A failure of the disk is told as the disk's, apart from a lost
// connection: too little space at the check, a full or failing disk while
// the pack is written or unpacked. Each leaves the installed version and no
// staging folder.
TEST_F(StoreInstall, DiskFailuresAreToldApartFromTheConnection) {
    std::vector<PackSpec> core = only(release_packs("1.2.0"), "core");
    ASSERT_EQ(core.size(), 1u);
    ASSERT_EQ(install(STORE_INSTALL_SDK, core, "1.2.0"), STORE_JOB_DONE);
    write_text(root + "/1.2.0/marker.txt", "installed");
    // What the check asks for: the pack's size plus a reserve of 256 MiB. Jobs that fail for want
    // of space report this figure.
    const u64 needed = core[0].size + 268435456ull;
    const std::string staging = root + "/.staging/1.2.0/";
    struct Case {
        std::string what;
        std::string fail_under; // writes under it fail with err
        int err;
        std::string faults;
        u32 error;
        u64 space_needed;
        std::string log;
    };
    // The same path fails once with ENOSPC and once with EIO, which have to come out as different
    // errors. Only the ENOSPC rows report the space needed; the others leave it at 0. The prefix
    // "jx-" matches the pack's file while it downloads, and "jxsdk.jxt" the manifest while it is
    // unpacked.
    const Case cases[] = {
        {"no space at the check", root, ENOSPC, "[]", STORE_ERROR_NO_SPACE, needed,
         "engine_store: insufficient disk space at " + root},
        {"a piece write on a full disk", staging + "jx-", ENOSPC, "[]", STORE_ERROR_NO_SPACE, needed,
         "engine_store: no space left on the disk writing the download " + staging + "jx-"},
        {"a piece write refused", staging + "jx-", EIO, "[]", STORE_ERROR_DISK_WRITE, 0,
         "engine_store: the disk refused writing the download " + staging + "jx-"},
        {"the unpack on a full disk", staging + "jxsdk.jxt", ENOSPC, "[]", STORE_ERROR_NO_SPACE, needed,
         "engine_store: failed to write " + staging + "jxsdk.jxt"},
        {"the unpack refused", staging + "jxsdk.jxt", EIO, "[]", STORE_ERROR_DISK_WRITE, 0,
         "engine_store: failed to write " + staging + "jxsdk.jxt"},
        {"a cut connection", "", 0, R"([{"path":"/packs/1.2.0/*","reset":true}])", STORE_ERROR_DOWNLOAD, 0,
         "engine_store: download transport error for "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ws->faults(c.faults));
        // Null turns the fault off for the row about the connection; an empty prefix is not passed
        // on.
        os_files_test_fail_writes(c.fail_under.empty() ? nullptr : c.fail_under.c_str(), c.err);
        LogSince log;
        const JxReleaseComponent *comp = make_components(arena, core);
        StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), comp, 1, "1.2.0");
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(run_job(job), STORE_JOB_FAILED);
        // Taken away as soon as the job has ended, so a failed check further down cannot leave it
        // on for the writes of the next case.
        os_files_test_fail_writes(nullptr, 0);
        EXPECT_EQ(engine_store_install_error(job), c.error);
        EXPECT_EQ(job->space_needed, c.space_needed);
        EXPECT_EQ(job->space_free, 0u) << "a full disk has nothing free";
        engine_store_install_free(job);
        EXPECT_TRUE(log.has(c.log)) << log.text();
        // Holds in both directions: the connection is blamed in the log exactly when the error is
        // a download error.
        EXPECT_EQ(c.error == STORE_ERROR_DOWNLOAD, log.has("download transport error")) << log.text();
        EXPECT_EQ(read_text(root + "/1.2.0/marker.txt"), "installed");
        EXPECT_TRUE(staging_empty());
    }
    ASSERT_TRUE(ws->faults("[]"));
    // Short of space without being full: the check says how much it found.
    std::vector<PackSpec> no_room;
    for (int i = 0; i < 1000; i++)
        no_room.push_back({"c" + std::to_string(i), "packs/x.zip", std::string(128, 'a'), 4294967294ull, true});
    const JxReleaseComponent *comp = make_components(arena, no_room);
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), comp, 1000, "1.0");
    EXPECT_EQ(run_job(job), STORE_JOB_FAILED);
    EXPECT_EQ(engine_store_install_error(job), STORE_ERROR_NO_SPACE);
    // 1000 * 4294967294 + 268435456 = 4295235729456, far past 32 bits. The ull suffix makes the
    // product 64 bits wide, and the job's own sum has to be as wide.
    EXPECT_EQ(job->space_needed, 1000 * 4294967294ull + 268435456ull);
    EXPECT_GT(job->space_free, 0u);
    EXPECT_LT(job->space_free, job->space_needed);
    engine_store_install_free(job);
}

// The shared creation, the check and the failing routine, called by their names.
TEST_F(StoreInstall, CreateCheckAndFailByName) {
    // One required and one optional pack, sized 10 and 20, so the totals show which were counted:
    // required ones only gives 1 pack and 10 bytes, both give 2 packs and 30.
    std::vector<PackSpec> packs = {{"core", "packs/a.zip", std::string(128, 'a'), 10, true},
                                   {"docs", "packs/b.zip", std::string(128, 'b'), 20, false}};
    const JxReleaseComponent *c = make_components(arena, packs);
    struct Case {
        b32 required_only;
        u32 kind, packs;
        u64 total;
    };
    for (const Case &k : {Case{1, STORE_INSTALL_SDK, 1, 10}, Case{0, STORE_INSTALL_COMPONENT, 2, 30}}) {
        StoreInstallJob *job = engine_store_install_create(root.c_str(), "http://base", c, 2, "1.0", k.required_only,
                                                           k.kind);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->kind, k.kind);
        EXPECT_EQ(job->pack_count, k.packs);
        EXPECT_EQ(job->total_bytes, k.total);
        EXPECT_EQ(job->step, STORE_STEP_CHECK);
        EXPECT_STREQ(job->entry_prefix, "jx-sdk/");
        EXPECT_EQ(std::string(job->staging), root + "/.staging/1.0");
        EXPECT_FALSE(exists(job->staging)) << "nothing is made before the check";
        if (k.kind == STORE_INSTALL_COMPONENT) {
            // A check called directly marks the job failed but leaves its error field at none; the
            // accessor below still answers STORE_ERROR_OTHER. Read the error through the accessor,
            // not from the field.
            engine_store_install_check(job);
            EXPECT_EQ(job->result, STORE_JOB_FAILED) << "no base install";
            EXPECT_EQ(job->error, STORE_ERROR_NONE);
        } else {
            // Made by hand, since creation does not do it, to give the failing routine a folder to
            // clear away. That routine also fills in the error field itself, unlike the check.
            std::filesystem::create_directories(job->staging);
            engine_store_install_fail(job);
            EXPECT_EQ(job->error, STORE_ERROR_OTHER);
            EXPECT_FALSE(exists(job->staging));
        }
        EXPECT_EQ(engine_store_install_step(job), STORE_STEP_FAILED);
        EXPECT_EQ(engine_store_install_error(job), STORE_ERROR_OTHER);
        engine_store_install_free(job);
    }
}

// A cancel that lands while the worker hashes, extracts or deletes the old
// install: the job reads failed with error 3 and no staging folder, and the
// engine folder holds one whole install (the old one's deletion goes on).
// The pack is hashed as it arrives: when the download ends most of it has
// been hashed already, and a pack corrupted in flight is still refused.
TEST_F(StoreInstall, HashesThePackWhileItDownloads) {
    std::string big(12 << 20, 0);
    // A fixed seed gives the same 12 MiB in every run, and random bytes do not compress, so the
    // pack stays large whatever the zip writer does with it.
    std::mt19937 rng(5);
    for (char &ch : big) ch = (char)rng();
    PackSpec p = custom_pack("paced.zip", test_zip({{"jx-sdk/jxsdk.jxt", sdk_manifest("5.0")}, {"jx-sdk/big.bin", big}}));
    const JxReleaseComponent *c = make_components(arena, {p});
    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/custom/paced.zip","rate":16000000}])"));
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws->base.c_str(), c, 1, "5.0");
    i64 hashed_when_downloaded = -1;
    i32 r = poll_until_done([&] {
        // The step is read before the poll and the count after it, so the value kept is that of
        // the first poll that began in the hash step. The -1 marks that none was kept yet.
        u32 before = job->step;
        i32 res = engine_store_install_poll(job);
        if (before == STORE_STEP_SHA512 && hashed_when_downloaded < 0) hashed_when_downloaded = job->hashed_bytes;
        return res;
    });
    EXPECT_EQ(r, STORE_JOB_DONE);
    // More than half hashed so soon after the download can only come from hashing while the pack
    // arrived.
    EXPECT_GT(hashed_when_downloaded, (i64)(p.size / 2));
    engine_store_install_free(job);
    EXPECT_EQ(read_text(root + "/5.0/big.bin"), big);

    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/custom/paced.zip","rate":16000000,"corrupt":true}])"));
    u32 error = 0;
    // A version of its own, so the failed job cannot be mistaken for the 5.0 installed above.
    EXPECT_EQ(install(STORE_INSTALL_SDK, {p}, "5.1", &error), STORE_JOB_FAILED);
    EXPECT_EQ(error, (u32)STORE_ERROR_SHA512);
    EXPECT_TRUE(staging_empty());
}

// A cancel after a pack of thousands of files was extracted takes the
// staging folder away at once; its tree is gone once the deletion ends.
TEST_F(StoreInstall, CancelAfterALargeExtractionDeletesTheTreeInTheBackground) {
    std::vector<TestZipEntry> entries;
    for (int i = 0; i < 4000; i++)
        entries.push_back({"jx-sdk/d" + std::to_string(i % 40) + "/f" + std::to_string(i), std::string(64, 'x')});
    entries.push_back({"jx-sdk/components/core.jxt", "receipt"});
    // The second pack stalls after its first bytes, so the job stands still with the first pack
    // fully unpacked in staging and nothing yet moved into the engine.
    std::vector<PackSpec> packs = {custom_pack("large.zip", test_zip(entries)),
                                   custom_pack("second.zip", test_zip({{"jx-sdk/x", "y"}}), "extra")};
    // A component add is refused without a base install, so a minimal one with just a manifest
    // goes in first.
    PackSpec base = custom_pack("base.zip", test_zip({{"jx-sdk/jxsdk.jxt", sdk_manifest("6.0")}}));
    ASSERT_EQ(install(STORE_INSTALL_SDK, {base}, "6.0"), STORE_JOB_DONE);
    ASSERT_TRUE(ws->faults(R"([{"path":"/packs/custom/second.zip","hold":true,"stall_after":10}])"));
    const JxReleaseComponent *c = make_components(arena, packs);
    StoreInstallJob *job = engine_store_component_add(root.c_str(), ws->base.c_str(), c, 2, "6.0");
    ASSERT_NE(job, nullptr);
    i32 r = poll_until_done([&] {
        i32 res = engine_store_install_poll(job);
        return job->current_pack == 1 && job->step == STORE_STEP_DOWNLOAD ? 1 : res;
    });
    ASSERT_EQ(r, 1);
    // The last of the numbered files: 3999 % 40 = 39 puts it in d39. Finding it shows that the big
    // tree really is there before the cancel.
    ASSERT_TRUE(exists(root + "/.staging/6.0/d39/f3999"));
    engine_store_install_cancel(job);
    EXPECT_FALSE(exists(root + "/.staging/6.0"));
    EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_FAILED);
    EXPECT_EQ(engine_store_install_error(job), (u32)STORE_ERROR_OTHER);
    engine_store_install_free(job);
    EXPECT_TRUE(staging_empty());
    EXPECT_TRUE(engine_store_sdk_manifest_read(root.c_str(), "6.0", nullptr, &alloc));
    // Unpacked files reach the engine folder only when the whole job finishes, so none of the
    // first pack's folders may be there.
    EXPECT_FALSE(exists(root + "/6.0/d0"));
}

TEST_F(StoreInstall, CancelWhileTheWorkerRuns) {
    std::vector<TestZipEntry> entries = {{"jx-sdk/jxsdk.jxt", sdk_manifest("4.0")}};
    // Many small files make the hashing and unpacking last long enough for a poll to catch each
    // step. File i lies in folder i % 30 and repeats letter i % 26, which lets a later check work
    // out what any file must hold.
    for (int i = 0; i < 1500; i++)
        entries.push_back({"jx-sdk/d" + std::to_string(i % 30) + "/f" + std::to_string(i),
                           std::string(8000, (char)('a' + i % 26))});
    PackSpec p = custom_pack("many.zip", test_zip(entries));
    const JxReleaseComponent *c = make_components(arena, {p});
    auto start = [&] { return engine_store_sdk_install(root.c_str(), ws->base.c_str(), c, 1, "4.0"); };
    // Cancels, checks the end state and frees the job, so the caller must not touch the job again.
    auto cancelled_cleanly = [&](StoreInstallJob *job, const char *what) {
        engine_store_install_cancel(job);
        EXPECT_EQ(engine_store_install_poll(job), STORE_JOB_FAILED) << what;
        EXPECT_EQ(engine_store_install_step(job), (u32)STORE_STEP_FAILED) << what;
        EXPECT_EQ(engine_store_install_error(job), (u32)STORE_ERROR_OTHER) << what;
        engine_store_install_free(job);
        EXPECT_TRUE(staging_empty()) << what;
    };
    for (u32 step : {(u32)STORE_STEP_SHA512, (u32)STORE_STEP_EXTRACT}) {
        StoreInstallJob *job = start();
        i32 r = poll_until_done([&] {
            i32 res = engine_store_install_poll(job);
            return job->step == step ? 1 : res;
        });
        ASSERT_EQ(r, 1) << step;
        // The wait could also have ended on the job's own result, so the step is checked once more
        // before the cancel.
        ASSERT_EQ(job->step, step);
        cancelled_cleanly(job, step == STORE_STEP_SHA512 ? "hashing" : "extracting");
        // Neither step has put anything in place yet, so a first install that is cancelled leaves
        // no version folder.
        EXPECT_FALSE(exists(root + "/4.0")) << step;
    }

    // A reinstall cancelled while the old install is deleted.
    ASSERT_EQ(install(STORE_INSTALL_SDK, {p}, "4.0"), STORE_JOB_DONE);
    StoreInstallJob *job = start();
    i32 r = poll_until_done([&] {
        i32 res = engine_store_install_poll(job);
        // Set once the old install is being deleted. By then the new folder has taken its place,
        // so this cancel comes too late to undo the install, though the job still reads as failed.
        return job->old_tree ? 1 : res;
    });
    ASSERT_EQ(r, 1);
    cancelled_cleanly(job, "deleting the old install");
    EXPECT_TRUE(engine_store_sdk_manifest_read(root.c_str(), "4.0", nullptr, &alloc));
    // The last file of the pack: 1499 % 30 = 29 gives the folder, and 1499 % 26 = 17 gives the
    // letter "r". Finding it whole shows that the engine folder holds a complete install.
    EXPECT_EQ(read_text(root + "/4.0/d29/f1499"), std::string(8000, (char)('a' + 1499 % 26)));
    // The deletion of the old tree outlives the freed job, so its end is waited for here before
    // the versions are listed.
    EXPECT_EQ(poll_until_done([&] { return exists(root + "/4.0.old") ? 0 : 1; }), 1);
    InstalledSdkList list = {};
    engine_store_list_sdks(root.c_str(), &list, &alloc);
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.entries[0].version, "4.0");
}
