/*
 * Tests a program that updates itself, from looking for a newer release to swapping its own
 * binary. A signed catalog and policy from a test web service yield a release; its payload is
 * downloaded beside the program with a .sha512 record; the next start compares the two, keeps the
 * old binary as .old and puts the new one at the path. The SelfUpdate tests cover check and
 * download and share one web service, so setup clears injected faults and time limits.
 * SelfUpdateApplyTest covers the swap on short text files, and the kill test interrupts a real
 * program in the middle of it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "engine/store/self_update.h"
#include "os/os_files.h"
#include "store_service_util.h"

// The update payload the stand-in serves: a script that reports its version
// and the arguments it was started with.
static const char *PAYLOAD_SCRIPT = "#!/bin/sh\necho \"Tolvar Studio 1.0.1.000 args: $*\"\n";

// One web service serves the whole suite, with payload_file published as the hub program. Its
// files outlive a test, so a test that rewrites them must put them back, as CatalogAndPolicyCheck
// does, or later tests would read the wrong catalog.
struct SelfUpdate : testing::Test {
    static WebService *ws;
    static std::string payload_file;
    static void SetUpTestSuite() {
        store_test_setup();
        ws = new WebService();
        payload_file = ws->dir.join("payload.sh");
        write_text(payload_file, PAYLOAD_SCRIPT);
        ASSERT_TRUE(ws->generate({"--hub-exe", payload_file}));
        ASSERT_TRUE(ws->start());
    }
    static void TearDownTestSuite() {
        delete ws;
        ws = nullptr;
    }

    TempDir tmp;
    std::string policy_text, policy_sig;
    void SetUp() override {
        ASSERT_NE(ws, nullptr);
        ASSERT_TRUE(ws->faults("[]"));
        self_update_test_set_stall_ms(0);
        engine_store_test_set_disk_limit_ms(0);
    }
    // gtest runs this even after a failed ASSERT in the test body, so a shortened limit cannot
    // leak into the next test.
    void TearDown() override {
        self_update_test_set_stall_ms(0);
        engine_store_test_set_disk_limit_ms(0);
    }

    SelfUpdateCheckRequest request(const char *current = "1.0.0.002") {
        // Zeroing leaves component_name null and quiet off, which the tests change after the call
        // where they need to.
        SelfUpdateCheckRequest r = {};
        // The request holds bare char pointers, so the URLs sit in statics that outlive this call.
        // The next call writes over them, so only the newest request should be used.
        static std::string catalog, policy;
        catalog = ws->url("hub.jxt");
        policy = ws->url("hub.policy.jxt");
        r.catalog_url = catalog.c_str();
        r.policy_url = policy.c_str();
        r.product = "hub";
        r.platform = "linux";
        r.current_version = current;
        signature_catalog_public_key(r.public_key);
        return r;
    }

    // Runs one check from fetch to free and returns its final state, 1 with a release or 2 on
    // failure. The result has to be taken before the free. Callers go on reading the strings in
    // out, so the allocator must live as long as they do; with a null out it is not used.
    i32 check(const SelfUpdateCheckRequest &r, SelfUpdateRelease *out, Allocator *a) {
        SelfUpdateCheck *c = self_update_catalog_fetch(&r);
        i32 state = poll_until_done([&] { return self_update_catalog_poll(c); });
        if (out) *out = {};
        if (out) self_update_catalog_result(c, out, a);
        self_update_catalog_free(c);
        return state;
    }

    // Returns 1 when the payload is staged and 2 when it is refused. sha and size are passed apart
    // from rel so that a test can ask for wrong ones. name_out receives the file name, which
    // contains the version, as in .tolvar-studio-1.0.1.000.update.
    i32 download(const SelfUpdateRelease &rel, const std::string &folder, const std::string &sha, u64 size,
                 std::string *name_out = nullptr) {
        std::string name = ".tolvar-studio-" + std::string(rel.version.value, rel.version.len) + ".update";
        if (name_out) *name_out = name;
        std::string url = ws->base + "/" + std::string(rel.url.value, rel.url.len);
        // The request points into these strings, so they have to stay alive and unchanged until
        // the download is freed below.
        SelfUpdateDownloadRequest req = {url.c_str(), folder.c_str(), name.c_str(), sha.c_str(), size};
        // Gives up once the folder has grown 8 MiB past the catalog's size
        // (what stood in it before, the program beside it, does not count):
        // a download that does not hold the size would fill the disk.
        u64 before = engine_store_tree_size(folder.c_str());
        SelfUpdateDownload *d = self_update_download(&req);
        i32 r = poll_until_done([&] {
            // For an empty folder and a size of 60 the limit is 60 + 8,388,608 = 8,388,668 bytes;
            // the first poll that sees more answers -1, which no test expects.
            if (engine_store_tree_size(folder.c_str()) > before + size + (8u << 20)) return -1;
            return self_update_poll(d);
        });
        u64 done = 0, total = 0;
        self_update_download_progress(d, &done, &total);
        // The total is the size asked for, whatever the server sent, so it holds for refused
        // downloads too. The count of bytes done has to match only when the payload was accepted.
        EXPECT_EQ(total, size);
        if (r == 1) {
            EXPECT_EQ(done, size);
        }
        self_update_download_free(d);
        return r;
    }
};
WebService *SelfUpdate::ws = nullptr;
std::string SelfUpdate::payload_file;

// Builds the text of a catalog with one release for each version and platform pair, in the order
// given. The count comes from the same vector as the blocks, so the two agree. Hash and size are
// fillers, which is enough because the check does not download the payload.
static std::string hub_catalog(const std::vector<std::pair<std::string, std::string>> &releases) {
    std::string t = "type JxReleasesManifest\nversion 1\n---\nkey_id \"tolvar-dev-1\"\nreleases " +
                    std::to_string(releases.size()) + "\n";
    for (auto &[version, platform] : releases) {
        t += "  version \"" + version + "\"\n  platform \"" + platform +
             "\"\n  git_sha \"x\"\n  built_at \"y\"\n  components 1\n    name \"tolvar-studio\"\n    url \"hub/" +
             platform + "/" + version + "\"\n    sha512 \"" + std::string(128, 'a') +
             "\"\n    size_bytes 10\n    required true\n\n";
    }
    return t;
}

// Builds the text of a policy. The product has to equal the one in the request, and a current
// version below min turns an update from newer into required.
static std::string policy(const std::string &product, const std::string &min) {
    return "type JxUpdatePolicy\nversion 1\n---\nproduct \"" + product + "\"\nmin_version \"" + min + "\"\n";
}

TEST_F(SelfUpdate, CatalogAndPolicyCheck) {
    // Rows below replace or delete these files, so texts and signatures are read first and written
    // back before each row and once more after the last.
    std::string catalog = read_text(ws->root() + "/hub.jxt"), catalog_sig = read_text(ws->root() + "/hub.jxt.sig");
    std::string pol = read_text(ws->root() + "/hub.policy.jxt"), pol_sig = read_text(ws->root() + "/hub.policy.jxt.sig");
    // State 1 is a usable answer and 2 a failed check; kind, version and min are compared only for
    // 1. An empty log together with state 1 means the check must not log a self-update line at
    // all.
    struct Case {
        std::string what;
        std::string catalog;   // signed into hub.jxt when not empty
        std::string policy;    // signed into hub.policy.jxt; "-" removes it
        std::string faults;
        const char *current, *platform, *component;
        i32 state;
        u32 kind;
        std::string version, min, log;
    };
    const Case cases[] = {
        {"newer", "", "", "[]", "1.0.0.002", "linux", nullptr, 1, SELF_UPDATE_NEWER, "1.0.1.000", "1.0.0.000", ""},
        {"not newer", "", "", "[]", "1.0.1.000", "linux", "tolvar-studio", 1, SELF_UPDATE_NOT_NEWER, "1.0.1.000",
         "1.0.0.000", ""},
        {"required", "", policy("hub", "1.0.1.000"), "[]", "1.0.0.002", "linux", nullptr, 1, SELF_UPDATE_REQUIRED,
         "1.0.1.000", "1.0.1.000", ""},
        {"minimum above newest", "", policy("hub", "1.2.0"), "[]", "1.0.0.002", "linux", nullptr, 1,
         SELF_UPDATE_NEWER, "1.0.1.000", "1.2.0",
         "self-update: policy min_version 1.2.0 exceeds the newest release 1.0.1.000 — ignored"},
        {"no policy published", "", "-", "[]", "1.0.0.002", "linux", nullptr, 1, SELF_UPDATE_NEWER, "1.0.1.000", "",
         ""},
        {"policy of another product", "", policy("other", "1.0.0"), "[]", "1.0.0.002", "linux", nullptr, 2, 0, "", "",
         "self-update: the policy is for other, not hub"},
        {"newest by number, unsafe version skipped",
         hub_catalog({{"1.9.0", "linux"}, {"1.10.0", "linux"}, {"9.9/../../x", "linux"}, {"3.0", "windows"}}), "-",
         "[]", "1.0.0.002", "linux", nullptr, 1, SELF_UPDATE_NEWER, "1.10.0", "", "self-update: release version"},
        {"no release for the platform", "", "", "[]", "1.0.0.002", "solaris", nullptr, 2, 0, "", "",
         "self-update: no solaris release in the catalog"},
        {"no such component", "", "", "[]", "1.0.0.002", "linux", "nope", 2, 0, "", "",
         "self-update: release 1.0.1.000 has no nope component"},
        {"tampered catalog", "", "", R"([{"path":"/hub.jxt","corrupt":true}])", "1.0.0.002", "linux", nullptr, 2, 0,
         "", "", "self-update: release catalog unavailable or unverified"},
        {"policy signature missing", "", "", R"([{"path":"/hub.policy.jxt.sig","status":404}])", "1.0.0.002",
         "linux", nullptr, 2, 0, "", "", "self-update: update policy unavailable or unverified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(ws->root() + "/hub.jxt", catalog);
        write_text(ws->root() + "/hub.jxt.sig", catalog_sig);
        write_text(ws->root() + "/hub.policy.jxt", pol);
        write_text(ws->root() + "/hub.policy.jxt.sig", pol_sig);
        // The text is signed so that the check gets as far as its contents. Of 1.9.0 and 1.10.0
        // the second is newest, as 10 is greater than 9 although it sorts lower as text;
        // 9.9/../../x is skipped with a log line, and 3.0 is for windows.
        if (!c.catalog.empty()) {
            ASSERT_TRUE(ws->sign("hub.jxt", c.catalog));
        }
        // Both files have to go: a policy that is there without its signature is a failure, as the
        // last row shows, and not the same as no policy.
        if (c.policy == "-") {
            std::filesystem::remove(ws->root() + "/hub.policy.jxt");
            std::filesystem::remove(ws->root() + "/hub.policy.jxt.sig");
        } else if (!c.policy.empty()) {
            ASSERT_TRUE(ws->sign("hub.policy.jxt", c.policy));
        }
        ASSERT_TRUE(ws->faults(c.faults));
        SelfUpdateCheckRequest r = request(c.current);
        r.platform = c.platform;
        r.component_name = c.component;
        ScratchArena s;
        Allocator a = s.alloc();
        SelfUpdateRelease rel;
        LogSince log;
        EXPECT_EQ(check(r, &rel, &a), c.state);
        if (c.state == 1) {
            EXPECT_EQ(rel.kind, c.kind);
            EXPECT_EQ(std::string(rel.version.value, rel.version.len), c.version);
            EXPECT_EQ(std::string(rel.min_version.value, rel.min_version.len), c.min);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
        if (c.log.empty() && c.state == 1) {
            EXPECT_FALSE(log.has("self-update")) << log.text();
        }
    }
    write_text(ws->root() + "/hub.jxt", catalog);
    write_text(ws->root() + "/hub.jxt.sig", catalog_sig);
    write_text(ws->root() + "/hub.policy.jxt", pol);
    write_text(ws->root() + "/hub.policy.jxt.sig", pol_sig);

    // A quiet check logs nothing.
    ASSERT_TRUE(ws->faults(R"([{"path":"/hub.jxt","corrupt":true}])"));
    SelfUpdateCheckRequest r = request();
    // This silences the log but does not change the outcome: the corrupted catalog still gives 2.
    r.quiet = 1;
    LogSince log;
    EXPECT_EQ(check(r, nullptr, nullptr), 2);
    EXPECT_FALSE(log.has("self-update")) << log.text();
    EXPECT_FALSE(log.has("engine_store")) << log.text();
}

// A version becomes part of a file name, which is why slashes, backslashes, blanks and .. are
// refused. 64 characters are the most accepted, and 65 already fail.
TEST(SelfUpdateNames, VersionRule) {
    EXPECT_TRUE(self_update_version_valid("1.0.1.000"));
    EXPECT_TRUE(self_update_version_valid(std::string(64, '1').c_str()));
    for (const std::string &bad : {std::string(65, '1'), std::string("1.0 beta"), std::string("1/2"), std::string(""),
                                   std::string(".."), std::string("a\\b")})
        EXPECT_FALSE(self_update_version_valid(bad.c_str())) << bad;
    EXPECT_FALSE(self_update_version_valid(nullptr));
}

// Runs a program, returning its exit status and what it printed.
static int run_capture(const std::vector<std::string> &args, const std::vector<std::string> &env, std::string *out) {
    // The result is -1 when the pipe or the spawn fails. Output is appended to out, so a caller
    // that reuses its string has to clear it first.
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe; its standard error is left as
    // it was.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    // The caller's entries stand ahead of the inherited ones, because getenv on Linux returns the
    // first match: a name in both lists takes the caller's value.
    std::vector<std::string> env_strings = env;
    for (char **e = environ; *e; e++) env_strings.push_back(*e);
    // The pointers are collected once the strings are all in place. A later push_back into
    // env_strings could move them and leave the pointers dangling.
    std::vector<char *> envp, argv;
    for (std::string &s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (std::string &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own copy of the write end must be closed before reading, or read would not see
    // the end of the output and the loop would hang.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    // The wait comes after all output is read. The other way round, a child that prints more than
    // the pipe holds would block on writing while the parent waits for it.
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus the signal number, so SIGKILL, which is 9, gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The helper program that the start and kill tests run, looked for below the current folder when
// the variable is not set. It is built separately, so callers skip when it is not there.
static std::string update_app_binary() {
    const char *bin = getenv("JX_TEST_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/tests/test_engine_store_update_app";
}

TEST_F(SelfUpdate, FoundDownloadedStagedAndAppliedAtTheNextStart) {
    std::string app = update_app_binary();
    if (access(app.c_str(), X_OK) != 0) GTEST_SKIP() << "build test_engine_store_update_app first: " << app;
    ScratchArena s;
    Allocator a = s.alloc();
    SelfUpdateRelease rel;
    ASSERT_EQ(check(request(), &rel, &a), 1);
    ASSERT_EQ(rel.kind, SELF_UPDATE_NEWER);
    ASSERT_TRUE(self_update_version_valid(rel.version.value));

    // The folder name has a blank in it, so the whole path from download to start has to cope with
    // one.
    std::string folder = tmp.join("Tolvar Studio"), exe = folder + "/tolvar-studio";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(app, exe);
    std::string sha(rel.sha512.value, rel.sha512.len), name;
    for (char &c : sha) c = (char)toupper(c); // an upper-case hash verifies too
    ASSERT_EQ(download(rel, folder, sha, rel.size, &name), 1);
    std::string payload = folder + "/" + name;
    EXPECT_EQ(read_text(payload), PAYLOAD_SCRIPT);
    std::string record = read_text(payload + ".sha512");
    // The record is the bare hash: 64 bytes of SHA-512 written as 128 hex digits, with no line end
    // or file name.
    EXPECT_EQ(record.size(), 128u);
    EXPECT_TRUE(self_update_is_verified(folder.c_str(), name.c_str(), sha.c_str()));
    EXPECT_NE(access(payload.c_str(), X_OK), 0) << "not executable before the apply";
    // Asked again, the verified payload is taken as it is: no network.
    ASSERT_TRUE(ws->faults(R"([{"path":"/hub/*","status":500}])"));
    EXPECT_EQ(download(rel, folder, sha, rel.size), 1);

    // The next start applies it and becomes the new version, arguments kept.
    std::string out;
    // exe is a copy of the helper program and learns of the payload through its environment. This
    // one run has to print both the helper's own apply result and the line of the script that
    // takes its place.
    int rc = run_capture({exe, "--gtest_filter=UpdateApp.Start", "--keep-me"}, {"JX_TEST_STAGED_UPDATE=" + payload},
                         &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("apply result 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Tolvar Studio 1.0.1.000 args:"), std::string::npos) << out;
    EXPECT_NE(out.find("--keep-me"), std::string::npos) << out;
    EXPECT_EQ(read_text(exe), PAYLOAD_SCRIPT);
    EXPECT_TRUE(exists(exe + ".old")) << "kept until the new version's next start";
    EXPECT_FALSE(exists(payload));
    EXPECT_FALSE(exists(payload + ".sha512"));

    // An untouched copy of the app, with nothing staged, reports its own version.
    std::string plain = tmp.join("plain");
    std::filesystem::copy_file(app, plain);
    out.clear();
    run_capture({plain, "--gtest_filter=UpdateApp.Start"}, {"JX_TEST_STAGED_UPDATE="}, &out);
    EXPECT_NE(out.find("Tolvar Studio 1.0.0.002"), std::string::npos) << out;
}

TEST_F(SelfUpdate, BadPayloadsAreRefusedWithNothingStaged) {
    ScratchArena s;
    Allocator a = s.alloc();
    SelfUpdateRelease rel;
    ASSERT_EQ(check(request(), &rel, &a), 1);
    std::string sha(rel.sha512.value, rel.sha512.len);
    std::string folder = tmp.join("app");
    std::string wrong_sha = sha;
    // One digit is swapped for another valid one, so the hash keeps its length and form and is
    // wrong only in value. The short hash row covers a wrong length.
    wrong_sha[0] = wrong_sha[0] == 'a' ? 'b' : 'a';
    struct Case {
        std::string what, faults, sha;
        u64 size;
        std::string log;
        u64 stall_ms;
    };
    // The size is held at three points: an announced length above it is refused, a body is stopped
    // once its bytes pass it, and a body that ends too short is caught by the final count. For a
    // payload of 60 bytes, asking for 59 fails at the first and asking for 61 at the last.
    const Case cases[] = {
        {"size one more", "[]", sha, rel.size + 1,
         "self-update: downloaded " + std::to_string(rel.size) + " bytes, the catalog says " +
             std::to_string(rel.size + 1), 0},
        {"size one less", "[]", sha, rel.size - 1,
         "announces a body of " + std::to_string(rel.size) + " bytes, more than the " + std::to_string(rel.size - 1) +
             " bytes expected", 0},
        {"padded body", R"([{"path":"/hub/*","pad":4096}])", sha, rel.size,
         "more than the " + std::to_string(rel.size) + " bytes expected", 0},
        {"endless body", R"([{"path":"/hub/*","endless":true}])", sha, rel.size,
         "passes the " + std::to_string(rel.size) + " bytes expected", 0},
        {"endless chunks", R"([{"path":"/hub/*","endless":true,"chunked":true}])", sha, rel.size,
         "passes the " + std::to_string(rel.size) + " bytes expected", 0},
        {"wrong sha512", "[]", wrong_sha, rel.size, "self-update: sha512 mismatch — expected " + wrong_sha, 0},
        {"short hash", "[]", sha.substr(1), rel.size, "self-update: sha512 mismatch", 0},
        {"404", R"([{"path":"/hub/*","status":404}])", sha, rel.size, "self-update: download failed (status 404)", 0},
        {"stall", R"([{"path":"/hub/*","stall":20,"stall_after":10}])", sha, rel.size,
         "self-update: download stalled", 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ws->faults(c.faults));
        // The stall row sets 300 ms so that it ends soon; the others pass 0, the value SetUp uses.
        self_update_test_set_stall_ms(c.stall_ms);
        LogSince log;
        std::string name;
        // The rows share one folder, so it must be empty again before the next one starts, or
        // leftovers would be blamed on the wrong row.
        EXPECT_EQ(download(rel, folder, c.sha, c.size, &name), 2);
        EXPECT_TRUE(log.has(c.log)) << log.text();
        // A stopped download's part file is discarded by its own file
        // thread, a moment after the stop.
        EXPECT_TRUE(wait_until([&] { return list_dir(folder).empty(); }, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        })) << "nothing staged";
    }
    self_update_test_set_stall_ms(0);
    ASSERT_TRUE(ws->faults("[]"));

    // A record from an earlier run that disagrees goes, with its payload.
    std::string name = ".tolvar-studio-1.0.1.000.update";
    write_text(folder + "/" + name, "stale");
    write_text(folder + "/" + name + ".sha512", std::string(128, 'c'));
    EXPECT_EQ(download(rel, folder, sha, rel.size), 1);
    EXPECT_EQ(read_text(folder + "/" + name), PAYLOAD_SCRIPT);

    // A file name that would leave the folder is refused.
    std::string url = ws->url("hub/linux/1.0.1.000");
    // URL, hash and size are right here, so the name alone causes the refusal. It is there at the
    // first poll, with nothing to wait for. From the app folder, ../escape would land in the
    // temporary folder, where the check below looks.
    SelfUpdateDownloadRequest req = {url.c_str(), folder.c_str(), "../escape", sha.c_str(), rel.size};
    SelfUpdateDownload *d = self_update_download(&req);
    EXPECT_EQ(self_update_poll(d), 2);
    self_update_download_free(d);
    EXPECT_FALSE(exists(tmp.path + "/escape"));
}

// The hub's update waiting on its own disk is not stalled: the flushes of
// the payload's move into place held past the stall limit still end
// verified, with the payload kept. A disk that never answers ends it once a
// call has waited past the disk limit, with a line naming the disk and the
// payload (not a stall or the connection), and nothing staged.
TEST_F(SelfUpdate, ADownloadWaitingOnItsOwnDiskIsNotStalled) {
    ScratchArena s;
    Allocator a = s.alloc();
    SelfUpdateRelease rel;
    ASSERT_EQ(check(request(), &rel, &a), 1);
    std::string sha(rel.sha512.value, rel.sha512.len);
    std::string folder = tmp.join("app");
    const u64 stall_ms = 2000;
    self_update_test_set_stall_ms(stall_ms);
    {
        // The hold is 2000 * 3 / 2 = 3000 ms for a stall limit of 2000 ms, so a flush counted as
        // silence on the connection would end the download as stalled.
        FlushHold hold(folder, stall_ms * 3 / 2);
        LogSince log;
        std::string name;
        EXPECT_EQ(download(rel, folder, sha, rel.size, &name), 1) << log.text();
        // Proves that the hold took effect: had no flush been held, the success above would say
        // nothing about a slow disk.
        EXPECT_EQ(hold.held(), 2u);
        EXPECT_FALSE(log.has("self-update:")) << log.text();
        EXPECT_EQ(read_text(folder + "/" + name), PAYLOAD_SCRIPT);
    }
    // The verified payload has to go, or the next download would take it as it is and return 1
    // without waiting on the disk.
    std::filesystem::remove_all(folder);
    // The disk limit of 3000 ms lies above the stall limit of 2000 ms. If waiting on the disk
    // counted as a stall, that would be reported first and the log checks below would fail.
    engine_store_test_set_disk_limit_ms(stall_ms * 3 / 2);
    LogSince log;
    std::string name;
    // Declared outside the block so that held is destroyed before the checks: the part file can be
    // discarded only once the disk answers again.
    i32 result = 0;
    {
        DownloadDiskHeld held;
        result = download(rel, folder, sha, rel.size, &name);
    } // the disk answers again
    EXPECT_EQ(result, 2);
    std::string line = log.line_with("self-update: the disk did not answer for ");
    EXPECT_NE(line.find("ERROR"), std::string::npos) << log.text();
    EXPECT_NE(line.find(folder + "/" + name), std::string::npos) << line;
    EXPECT_FALSE(log.has("download stalled")) << log.text();
    EXPECT_FALSE(log.has("transport error")) << log.text();
    EXPECT_TRUE(wait_until([&] { return list_dir(folder).empty(); }, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    })) << "nothing staged";
}

// Tests the swap alone. Program and payload are short texts, since the apply compares and moves
// bytes without running them here. The payload stands in the program's own folder because a rename
// works only within one file system.
struct SelfUpdateApplyTest : testing::Test {
    TempDir tmp;
    std::string folder, exe, payload;
    void SetUp() override {
        store_test_setup();
        folder = tmp.join("app");
        exe = folder + "/tolvar-studio";
        payload = folder + "/.tolvar-studio-2.0.update";
        write_text(exe, "old binary");
        stage(payload, "new binary");
    }
    // Leaves a payload and its record as a finished download would, so that a test can then spoil
    // one of the two.
    static void stage(const std::string &path, const std::string &bytes) {
        write_text(path, bytes);
        write_text(path + ".sha512", sha512_hex_of(bytes));
    }
    i32 apply(const std::string &staged) {
        SelfUpdateApply *a = self_update_apply(staged.c_str(), 0, exe.c_str());
        // The first poll must already be final: 1 when applied, 2 for any failure. The state then
        // tells the failures apart.
        EXPECT_EQ(self_update_apply_poll(a), self_update_apply_state(a) == SELF_UPDATE_APPLIED ? 1 : 2);
        i32 r = self_update_apply_state(a);
        self_update_apply_free(a);
        return r;
    }
};

TEST_F(SelfUpdateApplyTest, SwapsInTheVerifiedPayloadReplacingAStaleOld) {
    // An .old from an earlier update must not stop the swap; afterwards it holds the binary that
    // was just replaced.
    write_text(exe + ".old", "stale from an earlier update");
    EXPECT_EQ(apply(payload), SELF_UPDATE_APPLIED);
    EXPECT_EQ(read_text(exe), "new binary");
    // The download leaves the payload without execute permission, so the apply has to add it or
    // the program could not start.
    EXPECT_EQ(access(exe.c_str(), X_OK), 0);
    EXPECT_EQ(read_text(exe + ".old"), "old binary");
    EXPECT_FALSE(exists(payload));
    EXPECT_FALSE(exists(payload + ".sha512"));
    EXPECT_FALSE(exists(folder + "/.jx-update-probe"));
    // Dropping .old is a call of its own, so the old binary stays available after a successful
    // apply until someone makes it.
    self_update_delete_old(exe.c_str());
    EXPECT_FALSE(exists(exe + ".old"));
}

// Three refusals with the same result: no payload, a payload that differs from its record, and a
// payload without a record. The steps build on each other, and the program is checked after the
// last, so none of them may have touched it.
TEST_F(SelfUpdateApplyTest, RefusesWhatIsNotTheVerifiedPayload) {
    LogSince log;
    EXPECT_EQ(apply(folder + "/missing.update"), SELF_UPDATE_SWAP_FAILED);
    EXPECT_TRUE(log.has("self-update: nothing staged at " + folder + "/missing.update"));
    write_text(payload, "changed after it was verified");
    EXPECT_EQ(apply(payload), SELF_UPDATE_SWAP_FAILED);
    EXPECT_TRUE(log.has("does not match its verification record"));
    EXPECT_NE(access(payload.c_str(), X_OK), 0) << "never made executable";
    std::filesystem::remove(payload + ".sha512");
    EXPECT_EQ(apply(payload), SELF_UPDATE_SWAP_FAILED);
    EXPECT_EQ(read_text(exe), "old binary");
    EXPECT_FALSE(exists(exe + ".old"));
}

TEST_F(SelfUpdateApplyTest, FailedSwapRollsBack) {
    // A payload on another file system cannot be renamed into place.
    std::string other = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
    struct stat a, b;
    // Differing device numbers prove that the rename will fail. On a single file system it would
    // succeed and there would be no failure to test, hence the skip.
    if (other.empty() || stat(other.c_str(), &a) != 0 || stat(folder.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs a second file system (/dev/shm)";
    // /dev/shm is shared by the whole machine, so the process id keeps runs at the same time
    // apart.
    std::string staged = other + "/jx-update-test-" + std::to_string(getpid());
    stage(staged, "new binary");
    LogSince log;
    EXPECT_EQ(apply(staged), SELF_UPDATE_SWAP_FAILED);
    EXPECT_TRUE(log.has("self-update: could not move the update into " + exe));
    EXPECT_FALSE(log.has("ROLLBACK FAILED"));
    // Rolled back means both: the old bytes are at the program's path again, and no .old is left
    // beside them.
    EXPECT_EQ(read_text(exe), "old binary");
    EXPECT_FALSE(exists(exe + ".old"));
    // These two lie outside the temporary folder, so the test has to delete them itself.
    std::filesystem::remove(staged);
    std::filesystem::remove(staged + ".sha512");
}

TEST_F(SelfUpdateApplyTest, ReadOnlyFolderMeansByHand) {
    std::string ro = tmp.join("ro");
    std::filesystem::create_directories(ro);
    bool mounted = false;
    if (geteuid() == 0) {
        // Root writes through permissions: a read-only mount stops it.
        if (mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted = true;
    }
    // Program and payload are written while the folder still accepts files; it is locked only
    // afterwards. exe is changed first because apply reads it at the call.
    exe = ro + "/tolvar-studio";
    write_text(exe, "old binary");
    stage(ro + "/.tolvar-studio-2.0.update", "new binary");
    if (mounted) {
        // The remount turns the same tmpfs read-only and keeps the files in it.
        ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else {
        chmod(ro.c_str(), 0555);
    }
    LogSince log;
    EXPECT_EQ(apply(ro + "/.tolvar-studio-2.0.update"), SELF_UPDATE_NOT_WRITABLE);
    EXPECT_TRUE(log.has("self-update: " + ro + " is not writable — the update has to be installed by hand"));
    EXPECT_EQ(read_text(exe), "old binary");
    EXPECT_FALSE(exists(ro + "/.jx-update-probe"));
    EXPECT_FALSE(exists(exe + ".old"));
    // A folder still mounted or locked could not be cleared away. MNT_DETACH takes the mount out
    // of the tree even if something in it is still open.
    if (mounted) umount2(ro.c_str(), MNT_DETACH);
    else chmod(ro.c_str(), 0755);
}

// The program applies a staged update of itself at its start and is held,
// then killed, at each step of the swap in turn (each sync held as a slow
// disk holds it): while it waits a program stands at its path and starts,
// and after the kill the next start finishes the update.
TEST(SelfUpdateKill, AProgramStandsAtThePathAtEveryStepOfTheSwap) {
    std::string app = update_app_binary();
    if (access(app.c_str(), X_OK) != 0) GTEST_SKIP() << "build test_engine_store_update_app first: " << app;
    store_test_setup();
    TempDir tmp;
    const std::string app_bytes = read_text(app);
    // The new version is the same program with a line added at its end. Linux still runs an
    // executable with extra bytes there, so it can really start, while its bytes differ from the
    // old one's.
    const std::string new_bytes = app_bytes + "\njx-test-version 1.0.1.000\n";
    const std::string filter = "--gtest_filter=UpdateApp.Start";
    int held_steps = 0;
    bool finished = false;
    // The step goes up until a run ends without being held. A swap with 6 steps would be held in
    // runs 1 to 6 and finish in run 7. 32 is only a bound: if it is reached, finished stays false
    // and the test fails.
    for (int step = 1; step <= 32 && !finished; step++) {
        SCOPED_TRACE("held at step " + std::to_string(step));
        // Each step gets its own folder, so a marker, payload or .old from the previous kill
        // cannot be mistaken for this one's.
        std::string run = tmp.join("run" + std::to_string(step));
        std::string exe = run + "/app/tolvar-studio", payload = run + "/app/.tolvar-studio-1.0.1.000.update";
        std::string marker = run + "/held";
        write_text(exe, app_bytes);
        chmod(exe.c_str(), 0755);
        write_text(payload, new_bytes);
        write_text(payload + ".sha512", sha512_hex_of(new_bytes));

        std::vector<std::string> env_strings = {"JX_TEST_STAGED_UPDATE=" + payload,
                                                "JX_TEST_HOLD_AT_STEP=" + std::to_string(step),
                                                "JX_TEST_HOLD_MARKER=" + marker};
        for (char **e = environ; *e; e++) env_strings.push_back(*e);
        std::vector<char *> envp;
        for (std::string &e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe_arg = exe, filter_arg = filter;
        char *argv[] = {exe_arg.data(), filter_arg.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Held at this step, or through the whole swap without reaching it.
        int status = 0;
        bool exited = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The loop ends when the marker appears, the child exits or 60 seconds pass. waitpid with
        // WNOHANG collects the child once it has exited, so that branch must not wait for it
        // again.
        while (!exists(marker) && !exited && std::chrono::steady_clock::now() < end) {
            exited = waitpid(pid, &status, WNOHANG) == pid;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (exited) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            finished = true;
        } else {
            ASSERT_TRUE(exists(marker)) << "neither held nor finished";
            held_steps++;
            // Half-way through the swap, the program at the path starts.
            std::string out;
            // No staged update is named and the program is asked only to report, so this start
            // leaves the half-done swap as it is. Which version answers depends on the step, so
            // either will do.
            EXPECT_EQ(run_capture({exe, filter}, {"JX_TEST_STAGED_UPDATE=", "JX_TEST_REPORT_ONLY=1"}, &out), 0)
                << "held at " << read_text(marker);
            EXPECT_TRUE(out.find("Tolvar Studio 1.0.0.002") != std::string::npos ||
                        out.find("Tolvar Studio 1.0.1.000") != std::string::npos)
                << out << " held at " << read_text(marker);
            // SIGKILL cannot be caught, so the program gets no chance to tidy up and the folder
            // stays just as the step left it.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }

        // The next start, of whichever program stands there, ends with the
        // update in place and nothing of the swap left over.
        std::string out;
        // The same payload is named again, although after a late kill or a finished swap it may be
        // gone from its place. The start has to succeed in either case.
        EXPECT_EQ(run_capture({exe, filter}, {"JX_TEST_STAGED_UPDATE=" + payload}, &out), 0) << out;
        EXPECT_NE(out.find("Tolvar Studio 1.0.1.000"), std::string::npos) << out;
        EXPECT_TRUE(read_text(exe) == new_bytes) << "the update is in place";
        EXPECT_FALSE(exists(payload));
        EXPECT_FALSE(exists(payload + ".sha512"));
        out.clear();
        // Only the second start has to be rid of .old: the first may be the one that made the
        // swap, and then the old binary is kept until the start after it.
        EXPECT_EQ(run_capture({exe, filter}, {"JX_TEST_STAGED_UPDATE=" + payload}, &out), 0) << out;
        EXPECT_NE(out.find("Tolvar Studio 1.0.1.000"), std::string::npos) << out;
        EXPECT_FALSE(exists(exe + ".old"));
    }
    EXPECT_TRUE(finished);
    // With fewer steps held, the loop would have interrupted too little of the swap to show that a
    // program stands at the path throughout.
    EXPECT_GE(held_steps, 4) << "the swap syncs, links and renames";
}
