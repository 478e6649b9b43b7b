// A headless engine run with an access token: the host starts the telemetry
// client and both uploaders, pumps them on a thread of its own and stops them in order
// at shutdown. The run happens in a fresh copy of this program (a run ends
// the process it runs in), started with JX_DIAG_ENGINE_CHILD naming its
// data folder (the environment below runs it before any test).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entrypoint/entrypoint.h"
#include "lib/diagnostics/diagnostics_test_util.h"
#include "lib/telemetry.h"
#include "lib/thread_context.h"

namespace fs = std::filesystem;

namespace {

// Parent and child are the same program, so both build the same file names from these ids.
const char *const kRecordId = "0123456789abcdef0123456789abcdef";
const char *const kReportId = "fedcba9876543210fedcba9876543210";
std::string g_root; // "<data>/jx" in the child

// With telemetry off there will never be a file in its sent folder, so that part counts as done.
// Otherwise the child would wait for its last frame in the opt-out case.
bool uploads_done() {
    bool telemetry = !telemetry_enabled(engine_telemetry_client()) || !list_names(g_root + "/telemetry/sent").empty();
    return telemetry && fs::exists(g_root + "/crashes/sent/" + kRecordId + ".jxcrash") &&
           fs::exists(g_root + "/reports/sent/" + std::string(kReportId) + ".jxreport");
}

void app_register_types() {}
u64 app_state_size() { return 64; }
void app_init(EngineContext *) {}
void app_frame(EngineContext *ctx) {
    // One lane does the work, so the printing, the restart and the quit each happen once per
    // frame.
    if (tctx_current()->lane != 0) return;
    if (ctx->frame == 0) {
        TelemetryClient *c = engine_telemetry_client();
        printf("app: client=%d enabled=%d\n", c != nullptr, (int)telemetry_enabled(c));
        // The output goes to a file and is therefore buffered, and the child leaves through _exit,
        // which does not flush it. Without this call the parent could miss the line.
        fflush(stdout);
    }
    static bool restarted = false;
    // Frame 150 is the way out when an upload never finishes: the child quits normally and the
    // parent's folder checks report what is missing.
    bool done = uploads_done() || ctx->frame == 150;
    if (done && getenv("JX_DIAG_RESTART") && !restarted) {
        // The hub's identity changed: a new client and new uploaders.
        u64 before = telemetry_session_id(engine_telemetry_client());
        engine_telemetry_restart(getenv("JX_ACCESS_TOKEN"), 0xabc);
        // The client is fetched again after the restart, and the session ids are compared because
        // a new client could sit at the old one's address. In the next frame the files in the sent
        // folders still count as done, so the engine then quits.
        TelemetryClient *after = engine_telemetry_client();
        printf("app: restarted client=%d enabled=%d\n", after && telemetry_session_id(after) != before,
               (int)telemetry_enabled(after));
        fflush(stdout);
        restarted = true;
        return;
    }
    if (done) engine_request_quit();
}
const EngineApp kApp = {app_register_types, app_state_size, app_init, app_frame};

struct EngineChildEnvironment : testing::Environment {
    // In the parent the variable is unset and the tests run as usual. In the child this never
    // returns, so none of its tests run.
    void SetUp() override {
        const char *dir = getenv("JX_DIAG_ENGINE_CHILD");
        if (!dir) return;
        // The engine's data root has to be inside the parent's temporary folder, and it must be
        // set before the engine starts.
        setenv("LOCALAPPDATA", dir, 1);
        g_root = std::string(dir) + "/jx";
        engine_set_app(&kApp);
        // The arguments are writable arrays because argv holds pointers to non-const char. The
        // list ends in a null that the count of 4 leaves out.
        static char program[] = "engine-diag", headless[] = "--headless", lanes_flag[] = "--lanes", lanes[] = "1";
        static char *argv[] = {program, headless, lanes_flag, lanes, nullptr};
        _exit(entrypoint_main(4, argv));
    }
};
// The registration happens while globals are initialised, before the tests are run. The test
// framework owns the object and deletes it.
testing::Environment *const g_engine_child_env = testing::AddGlobalTestEnvironment(new EngineChildEnvironment);

struct ChildRun {
    int exit_code = -1;
    std::string output;
};

// A null value in env removes the variable, so a DO_NOT_TRACK set in the surrounding shell cannot
// change a case that expects telemetry. The changes are made after the fork and leave the parent's
// environment alone.
ChildRun run_child(const std::string &data, const std::vector<std::pair<const char *, const char *>> &env) {
    ChildRun r;
    std::string out_path = data + "/child.out";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("JX_DIAG_ENGINE_CHILD", data.c_str(), 1);
        for (const auto &kv : env) {
            if (kv.second) setenv(kv.first, kv.second, 1);
            else unsetenv(kv.first);
        }
        // The link names the running program itself, so the child needs no path. The line after it
        // is reached only when the exec fails, and the parent then sees exit code 127.
        execl("/proc/self/exe", "test_lib_diagnostics", "--gtest_filter=TelemetryIdentity.*", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // A child still running after 60 seconds is killed, but the loop goes on until waitpid has
        // collected it. The result is then 128 plus signal 9, that is 137.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    r.output = read_file(out_path);
    return r;
}

// Reads n bytes, at most eight, with the lowest first: the bytes bc 0a give 0x0abc. Nothing is
// checked here, so the caller has to make sure the string is long enough.
u64 le(const std::string &s, size_t at, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v |= (u64)(u8)s[at + i] << (8 * i);
    return v;
}

} // namespace

TEST(EngineDiagnostics, HostStartsPumpsAndStopsTheClients) {
    StandIn service;
    ASSERT_TRUE(service.start());
    // The cases are a normal run, one with DO_NOT_TRACK set, and one that restarts the clients
    // midway. The opt-out turns off telemetry only: crash and report uploads are expected in all
    // three.
    struct Case { const char *do_not_track; bool telemetry; const char *restart; } cases[] = {
        {nullptr, true, nullptr}, {"1", false, nullptr}, {nullptr, true, "1"}};
    for (const Case &k : cases) {
        TempDir data;
        std::string root = data.join("jx");
        fs::create_directories(root + "/crashes/pending");
        fs::create_directories(root + "/reports/pending");
        write_file(root + "/crashes/pending/" + kRecordId + ".jxcrash",
                   std::string("jxcrash 1\nid ") + kRecordId + "\napp_kind studio\nlicense 0000000000000abc\nend\n");
        write_file(root + "/reports/pending/" + kReportId + ".jxreport",
                   std::string("jxreport 1\nid ") + kReportId + "\nattach description 1\nx\nend\n");
        // The account id is given in upper-case hex while the crash record has it in lower case.
        // The record is still sent, so the two are compared as numbers.
        ChildRun r = run_child(data.path, {{"JX_API_BASE", service.base.c_str()},
                                           {"JX_ACCESS_TOKEN", kDevToken},
                                           {"JX_ACCOUNT_ID", "0000000000000ABC"},
                                           {"DO_NOT_TRACK", k.do_not_track},
                                           {"JX_DIAG_RESTART", k.restart}});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        std::string started = std::string("engine_telemetry_start: telemetry ") + (k.telemetry ? "on" : "off") +
                              ", crash uploads on, report uploads on";
        EXPECT_NE(r.output.find(started), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string("app: client=1 enabled=") + (k.telemetry ? "1" : "0")), std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find(kDevToken), std::string::npos) << "the token is never logged";
        EXPECT_EQ(list_names(root + "/crashes/sent"), std::vector<std::string>{std::string(kRecordId) + ".jxcrash"});
        EXPECT_EQ(list_names(root + "/reports/sent"), std::vector<std::string>{std::string(kReportId) + ".jxreport"});
        EXPECT_TRUE(list_names(root + "/crashes/pending").empty());
        if (k.restart) {
            EXPECT_NE(r.output.find("app: restarted client=1 enabled=1"), std::string::npos) << r.output;
            for (const std::string &n : list_names(root + "/telemetry/spool"))
                EXPECT_EQ(n.find(".claim-"), std::string::npos) << n;
            EXPECT_GE(list_names(root + "/telemetry/spool").size() + list_names(root + "/telemetry/sent").size(), 3u)
                << "two sessions: two starts and two closing batches";
            continue;
        }
        if (!k.telemetry) {
            EXPECT_FALSE(fs::exists(root + "/telemetry")) << "no telemetry without consent";
            continue;
        }
        // The session start went out; the crash event and the session end,
        // appended after it, were closed into one batch at shutdown.
        std::vector<std::string> sent = list_names(root + "/telemetry/sent");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(le(read_file(root + "/telemetry/sent/" + sent[0]), 52, 2), TELEMETRY_EVENT_SESSION_START);
        std::vector<std::string> spool = list_names(root + "/telemetry/spool");
        ASSERT_EQ(spool.size(), 1u) << "and no claim is left behind";
        std::string last = read_file(root + "/telemetry/spool/" + spool[0]);
        ASSERT_GT(last.size(), 60u);
        // The number of events is a 16-bit value at byte 48 and the first event starts at byte 52.
        EXPECT_EQ(le(last, 48, 2), 2u);
        EXPECT_EQ(le(last, 52, 2), TELEMETRY_EVENT_CRASH);
        // The session end takes the last 16 bytes of the batch, so its type is read that far from
        // the end without walking over the crash event.
        EXPECT_EQ(le(last, last.size() - 16, 2), TELEMETRY_EVENT_SESSION_END);
        EXPECT_EQ(le(last, 8, 8), 0xabcu);
    }
}
