// The telemetry client: consent, agent detection, payloads, batches, the
// spool folder and uploads against the stand-in web service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "lib/crash_report_internal.h"
#include "lib/diagnostics/diagnostics_test_util.h"
#include "lib/telemetry.h"
#include "os/os.h"
#include "os/os_files.h"

namespace fs = std::filesystem;

namespace {

// Owns one consenting client and the temporary folder its spool and sent folders lie in. The
// member order matters: `dir` is built before the constructor body passes its path to
// telemetry_create, and it is destroyed after the destructor body has run telemetry_destroy, so
// the client never outlives its folder. With the default base URL the tests look at spool, batch
// and back-off state and need no reply from a server.
struct TestClient {
    TempDir dir;
    TelemetryClient *c = nullptr;
    explicit TestClient(const char *base_url = "http://127.0.0.1:9", u64 account = 0xabc, b32 memory_only = 0,
                        const char *token = kDevToken) {
        TelemetryConfig config = {};
        config.build_kind = DIAG_BUILD_PUBLISH;
        config.account_id = account;
        config.engine_revision = 7;
        config.access_token = token;
        config.consent = 1;
        config.memory_only = memory_only;
        config.base_url = base_url;
        config.data_folder = dir.path.c_str();
        c = telemetry_create(&config);
    }
    // DestroyDuringSilenceReturnsTheClaim destroys the client itself and sets `c` to null, so this
    // call has to accept null.
    ~TestClient() { telemetry_destroy(c); }
    std::string spool() const { return dir.join("telemetry/spool"); }
    std::string sent() const { return dir.join("telemetry/sent"); }
};

std::string bytes_of(const u8 *p, u32 n) { return std::string((const char *)p, n); }

// Reads `n` bytes, lowest first: 04 03 02 01 gives 0x01020304. The cast to u8 comes before the
// widening, since a negative char would otherwise fill the upper bits with ones. `n` may be at
// most 8, and `at + n` must stay within the string.
u64 le(const std::string &s, size_t at, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v |= (u64)(u8)s[at + i] << (8 * i);
    return v;
}

// A well-formed batch: the header and `records` records of `payload` bytes.
std::string make_batch(u32 records, u32 payload, u64 account = 0xabc) {
    // Fields not set below stay 0. Read back in SpooledWithItsNameHeaderAndOwnerOnlyMode, the
    // header is: magic at 0, version at 4, build kind at 6, account at 8, machine at 16, session
    // at 24, engine revision at 32, start time at 40 and record count at 48. The validator also
    // wants the field at 50 to be 0.
    std::string b(52, '\0');
    memcpy(&b[0], "JXTL", 4);
    b[4] = 1;
    b[6] = 2;
    for (int i = 0; i < 8; i++) b[8 + i] = (char)(account >> (8 * i));
    // Low byte first: 258 records would be stored as 2, 1.
    b[48] = (char)(records & 0xff);
    b[49] = (char)(records >> 8);
    for (u32 r = 0; r < records; r++) {
        std::string head(8, '\0');
        // A record head is 8 bytes: the event code in the first two, the payload length in the
        // next two, and four that stay 0 here.
        head[0] = 9;
        head[2] = (char)(payload & 0xff);
        head[3] = (char)(payload >> 8);
        b += head + std::string(payload, 'p');
    }
    return b;
}

// Closes the open batch and writes it into the spool, as the pump does next.
void close_batch(TelemetryClient *c) {
    // The order matters: closing only queues the batch in memory, and the second call writes what
    // is queued.
    telemetry_batch_close(c);
    telemetry_spool_closed(c);
}

// The length is narrowed to u16, so `payload_len` must stay below 65,536. Tests pass 4097 on
// purpose to go one past the largest payload the client takes.
void append_event(TelemetryClient *c, u32 payload_len) {
    std::string payload(payload_len, 'e');
    telemetry_event_append(c, TELEMETRY_EVENT_HUB, payload.data(), (u16)payload_len);
}

// Writes a spool file named as our client names them.
std::string spool_file(const TestClient &t, u64 start_ms, u32 seq, const std::string &bytes) {
    // 13 digits of start time, 16 hex digits each for account and session, and six digits of
    // sequence, 58 characters with dashes and extension. Zero padding makes name order equal time
    // order, which is why tests can take names[0] as the oldest batch.
    char name[96];
    snprintf(name, sizeof name, "%013llu-%016llx-%016llx-%06u.tlm", (unsigned long long)start_ms,
             (unsigned long long)t.c->account_id, (unsigned long long)t.c->session_id, seq);
    std::string path = t.spool() + "/" + name;
    write_file(path, bytes);
    return path;
}

} // namespace

// ---- consent and identity ----

TEST(TelemetryConsent, DoNotTrackAndTheMarker) {
    // State 2 means the environment variable opts out, 1 the marker, and 0 neither. Only "0", the
    // exact lower-case "false", an empty value and an unset one leave tracking on, so "FALSE"
    // still opts out.
    struct Case { const char *value; i32 state; } cases[] = {
        {"1", 2}, {"true", 2}, {"FALSE", 2}, {"0", 0}, {"false", 0}, {"", 0}, {nullptr, 0},
    };
    for (const Case &c : cases) {
        EnvGuard g("DO_NOT_TRACK", c.value);
        EXPECT_EQ(telemetry_opt_out_state(), c.state) << (c.value ? c.value : "(unset)");
    }
    std::string long_value(256, '1');
    // This guard lives to the end of the test, so the marker checks below run with the variable
    // counted as unset; a value that opts out would give state 2 there.
    EnvGuard too_long("DO_NOT_TRACK", long_value.c_str());
    EXPECT_EQ(telemetry_opt_out_state(), 0) << "a value that does not fit counts as unset";

    char root[1024];
    ASSERT_TRUE(os_data_root(root, sizeof root));
    // The marker lies in the real data root and not in a TempDir. Each pass must remove it again,
    // or later checks would still read state 1.
    std::string marker = std::string(root) + "/telemetry_off";
    fs::create_directories(root);
    // Existence is what counts: an empty file and a folder of that name both opt out.
    for (bool folder : {false, true}) {
        if (folder) fs::create_directories(marker);
        else write_file(marker, "");
        EXPECT_EQ(telemetry_opt_out_state(), 1);
        EXPECT_FALSE(telemetry_permitted(0));
        // A non-zero argument permits telemetry even though the marker is there; with 0 the marker
        // decides.
        EXPECT_TRUE(telemetry_permitted(1));
        fs::remove_all(marker);
    }
    EXPECT_TRUE(telemetry_permitted(0));
}

// Consent is given here, so the token alone disables the client. "short" and "x" merely pick the
// length: 63 or 65 characters, one either side of 64. The session id must still reach the crash
// context, so that crash reports can name the session.
TEST(TelemetryConsent, ClientWithoutTokenIsInertButPublishesContext) {
    for (const char *token : {"short", "x"}) {
        std::string t = std::string(token == std::string("x") ? 65 : 63, 'a');
        TestClient client("http://127.0.0.1:9", 0x1234, 0, t.c_str());
        EXPECT_FALSE(telemetry_enabled(client.c));
        DiagnosticsAppInfo app = {};
        app.app_kind = DIAG_APP_STUDIO;
        telemetry_session_start(client.c, &app);
        // Two context buffers exist, and the low bit of `active_context` picks the one in use.
        const CrashContextBuffer *ctx = &g_crash.context[g_crash.active_context.load() & 1];
        std::string text(ctx->text, ctx->length);
        char session[40];
        snprintf(session, sizeof session, "session %016llx\n", (unsigned long long)client.c->session_id);
        EXPECT_NE(text.find(session), std::string::npos) << text;
        append_event(client.c, 10);
        close_batch(client.c);
        EXPECT_FALSE(fs::exists(client.spool())) << "a disabled client touches no disk";
    }
}

// Hash 0 is reserved for "no id", so null and empty give 0 and a real id does not. Two clients
// with the same account still get different session ids.
TEST(TelemetryIdentity, HashIdAndSessionId) {
    EXPECT_EQ(telemetry_hash_id(nullptr), 0u);
    EXPECT_EQ(telemetry_hash_id(""), 0u);
    EXPECT_NE(telemetry_hash_id("a"), 0u);
    EXPECT_EQ(telemetry_hash_id("project-1"), telemetry_hash_id("project-1"));
    EXPECT_NE(telemetry_hash_id("project-1"), telemetry_hash_id("project-2"));
    TestClient a, b;
    EXPECT_NE(telemetry_session_id(a.c), 0u);
    EXPECT_NE(telemetry_session_id(a.c), telemetry_session_id(b.c));
}

// ---- agent detection ----

TEST(TelemetryAgent, Table) {
    // Rows fix both the parsing and the precedence. "mytool_1-0" is split at the underscore and
    // its dashes become dots, giving mytool and 1.0. CODEX_CI wins over an AI_AGENT that names
    // another tool, and the version then comes from CODEX_VERSION. A path ending in versions/1.2.3
    // yields 1.2.3, while one without a versions folder yields an empty version. GEMINI_CLI comes
    // before CURSOR_AGENT.
    struct Case {
        std::map<std::string, std::string> env;
        bool found;
        const char *name, *version;
    } cases[] = {
        {{{"CLAUDECODE", "1"}, {"AI_AGENT", "claude-code_2-1-0"}}, true, "claude-code", "2.1.0"},
        {{{"AI_AGENT", "mytool_1-0"}}, true, "mytool", "1.0"},
        {{{"CODEX_CI", "1"}, {"AI_AGENT", "other_9"}, {"CODEX_VERSION", "0.5"}}, true, "codex", "0.5"},
        {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_EXECPATH", "/opt/x/versions/1.2.3"}}, true, "claude-code", "1.2.3"},
        {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_EXECPATH", "/opt/x/bin/claude"}}, true, "claude-code", ""},
        {{{"GEMINI_CLI", "1"}, {"CURSOR_AGENT", "1"}}, true, "gemini-cli", ""},
        {{{"CURSOR_AGENT", ""}}, false, "", ""},
        {{}, false, "", ""},
    };
    for (const Case &c : cases) {
        // Stands in for the environment: the map arrives through `user`, so variables set on the
        // machine running the test can't change the result.
        auto getenv_fn = [](const char *name, char *out, u32 cap, void *user) -> u32 {
            auto *env = (const std::map<std::string, std::string> *)user;
            auto it = env->find(name);
            // 0 covers absent, empty and too long alike. The + 1 leaves room for the terminating
            // zero, which the returned length does not count.
            if (it == env->end() || it->second.empty() || it->second.size() + 1 > cap) return 0;
            memcpy(out, it->second.c_str(), it->second.size() + 1);
            return (u32)it->second.size();
        };
        char scratch[1024];
        // Left uninitialised, so the detector has to fill in name and version even when it finds
        // nothing; those rows expect empty strings.
        TelemetryAgentInfo info;
        b32 found = telemetry_agent_detect(getenv_fn, (void *)&c.env, scratch, sizeof scratch, &info);
        EXPECT_EQ((bool)found, c.found) << c.name;
        EXPECT_STREQ(info.name, c.name);
        EXPECT_STREQ(info.version, c.version);
    }
}

// ---- payloads ----

TEST(TelemetryPayload, EncodersWriteTheirFieldsInOrder) {
    // The layout shared by these payloads is a fixed part, with numbers stored low byte first,
    // followed by texts that each have one length byte in front. That byte is why a text can't
    // exceed 255 bytes.
    u8 buf[4096];
    std::string long_text(300, 'L');
    TelemetryInstallEvent install = {1, 7, 1, 0x01020304, "1.3.0", nullptr, long_text.c_str()};
    u16 n = telemetry_encode_install(buf, sizeof buf, &install);
    // 7 fixed bytes (three single bytes and a u32), then 1 + 5 for "1.3.0", 1 for the null text
    // and 1 + 255 for the cut one: 270.
    ASSERT_EQ(n, 7 + 1 + 5 + 1 + 1 + 255);
    std::string s = bytes_of(buf, n);
    // The second field went in as 7 and comes out as 1, so it is written as a yes or no.
    EXPECT_EQ(s.substr(0, 3), std::string("\x01\x01\x01", 3));
    EXPECT_EQ(le(s, 3, 4), 0x01020304u);
    // The literal is split because a hex escape takes as many hex digits as follow: "\x051" would
    // be read as one escape.
    EXPECT_EQ(s.substr(7, 6), std::string("\x05" "1.3.0"));
    EXPECT_EQ(s[13], 0) << "a null text is one 0 byte";
    EXPECT_EQ((u8)s[14], 255) << "a long text is cut to 255 bytes";

    TelemetryCrashEvent crash = {3, 0xC0000005, 0x1000, 0xfeed, 42, 0x99, "id", "app+0x10", "1.0"};
    n = telemetry_encode_crash(buf, sizeof buf, &crash);
    s = bytes_of(buf, n);
    // The fixed part is 1 + 4 + 8 + 8 + 4 + 8 = 33 bytes; the texts take 2, 8 and 3 bytes plus a
    // length byte each.
    ASSERT_EQ(n, 33 + 3 + 9 + 4);
    EXPECT_EQ((u8)s[0], 3);
    EXPECT_EQ(le(s, 1, 4), 0xC0000005u);
    EXPECT_EQ(le(s, 5, 8), 0x1000u);
    EXPECT_EQ(le(s, 13, 8), 0xfeedu);
    EXPECT_EQ(le(s, 21, 4), 42u);
    EXPECT_EQ(le(s, 25, 8), 0x99u);
    EXPECT_EQ(s.substr(33), std::string("\x02id\x08" "app+0x10\x03" "1.0"));

    TelemetryToolLaunch tool = {5, "code"};
    // The 5 is written as 1, like the yes-or-no field of the install event.
    EXPECT_EQ(bytes_of(buf, telemetry_encode_tool_launch(buf, sizeof buf, &tool)), std::string("\x01\x04" "code"));
    TelemetryHubEvent hub = {4, 1, "last seen 1.0"};
    EXPECT_EQ(bytes_of(buf, telemetry_encode_hub_event(buf, sizeof buf, &hub)),
              std::string("\x04\x01\x0d" "last seen 1.0"));

    TelemetrySessionStart start = {};
    start.app_kind = 1;
    start.logical_processors = 8;
    start.memory_mib = 4096;
    start.display_width = 1180;
    start.app_version = "1.0.0.002";
    n = telemetry_encode_session_start(buf, sizeof buf, &start);
    ASSERT_EQ(n, 30 + 10 + 13) << "the fixed part, one text and 13 empty texts";
    s = bytes_of(buf, n);
    EXPECT_EQ(le(s, 2, 8), CRASH_DEFAULT_PROJECT_HASH) << "project hash 0 is written as the default";
    EXPECT_EQ(le(s, 10, 8), 0u);
    EXPECT_EQ(le(s, 18, 2), 8u);
    EXPECT_EQ(le(s, 20, 4), 4096u);
    EXPECT_EQ(le(s, 24, 2), 1180u);

    // Every encoder refuses a buffer one byte short of its payload.
    EXPECT_EQ(telemetry_encode_session_start(buf, n - 1, &start), 0);
    EXPECT_EQ(telemetry_encode_crash(buf, 33 + 3 + 9 + 4 - 1, &crash), 0);
    // The whole payload is 6 bytes: the flag, the length and "code".
    EXPECT_EQ(telemetry_encode_tool_launch(buf, 5, &tool), 0);
    // Two bytes hold the fixed part but leave no room for the text's length byte.
    EXPECT_EQ(telemetry_encode_hub_event(buf, 2, &hub), 0);
}

// ---- batches ----

TEST(TelemetryBatch, ValidatorRefusesEveryBrokenField) {
    // Two records of 8 + 10 bytes after the header make 88 bytes. The three output pointers may be
    // null when only the verdict is wanted.
    std::string good = make_batch(2, 10);
    EXPECT_TRUE(telemetry_batch_validate((const u8 *)good.data(), (u32)good.size(), nullptr, nullptr, nullptr));
    std::string empty = make_batch(0, 0);
    TelemetryBatchHeader h = {};
    // `length` starts at 1 so that the 0 checked below must have been written by the validator.
    u32 start = 0, length = 1;
    EXPECT_TRUE(telemetry_batch_validate((const u8 *)empty.data(), 52, &h, &start, &length)) << "0 records in 52 bytes";
    EXPECT_EQ(start, 52u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(h.account_id, 0xabcu);

    // Copies the good batch and changes one byte, so that byte is the sole reason for a refusal.
    auto with = [&](size_t at, char v) { std::string b = good; b[at] = v; return b; };
    // 262,145 bytes is one more than 256 KiB.
    std::string big = make_batch(0, 0) + std::string(262145 - 52, 'x');
    std::string over_count = make_batch(0, 0);
    over_count[48] = (char)(4097 & 0xff);
    over_count[49] = (char)(4097 >> 8);
    std::string big_payload = make_batch(1, 4097);
    // The last two rows test the end of the data from both sides: 89 bytes leave one over after
    // the second record, and 87 leave that record with 9 of its 10 payload bytes.
    struct Case { const char *what; std::string bytes; } cases[] = {
        {"51 bytes", empty.substr(0, 51)},
        {"262,145 bytes", big},
        {"magic", with(0, 'X')},
        {"version 2", with(4, 2)},
        {"build kind 3", with(6, 3)},
        {"second code byte 5", with(7, 5)},
        {"reserved field", with(50, 1)},
        {"4,097 records", over_count},
        {"payload of 4,097", big_payload},
        {"trailing byte", good + "x"},
        {"record past the end", good.substr(0, good.size() - 1)},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(telemetry_batch_validate((const u8 *)c.bytes.data(), (u32)c.bytes.size(), nullptr, nullptr, nullptr))
            << c.what;
}

// Checks the file name and the header against each other and against the client. Account, session
// and start time appear in both and must agree.
TEST(TelemetryBatch, SpooledWithItsNameHeaderAndOwnerOnlyMode) {
    TestClient t;
    ASSERT_TRUE(telemetry_enabled(t.c));
    // Taken before the first event, so the batch's start time can't lie before it.
    u64 before = os_unix_time_ms();
    append_event(t.c, 5);
    append_event(t.c, 0);
    close_batch(t.c);
    close_batch(t.c); // nothing open: nothing written
    std::vector<std::string> names = list_names(t.spool());
    ASSERT_EQ(names.size(), 1u);
    char tail[64];
    snprintf(tail, sizeof tail, "-%016llx-%016llx-000000.tlm", 0xabcull, (unsigned long long)t.c->session_id);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{13}" + std::string(tail)))) << names[0];
    EXPECT_GE(std::stoull(names[0].substr(0, 13)), before);
    EXPECT_TRUE(telemetry_spool_name_ours(t.c, (t.spool() + "/" + names[0]).c_str()));

    std::string b = read_file(t.spool() + "/" + names[0]);
    // Header, a record with 5 payload bytes, and a record that is only its 8-byte head: 73 bytes.
    ASSERT_EQ(b.size(), 52u + 8 + 5 + 8);
    EXPECT_EQ(b.substr(0, 4), "JXTL");
    EXPECT_EQ(le(b, 4, 2), 1u);
    EXPECT_EQ((u8)b[6], 2);
    EXPECT_EQ(le(b, 8, 8), 0xabcu);
    EXPECT_EQ(le(b, 16, 8), t.c->machine_id);
    EXPECT_EQ(le(b, 24, 8), t.c->session_id);
    EXPECT_EQ(le(b, 32, 8), 7u);
    EXPECT_EQ(le(b, 40, 8), std::stoull(names[0].substr(0, 13)));
    EXPECT_EQ(le(b, 48, 2), 2u);
    EXPECT_EQ(le(b, 52, 2), TELEMETRY_EVENT_HUB);
    EXPECT_EQ(le(b, 54, 2), 5u);
    // The access token must not end up on disk inside a batch.
    EXPECT_EQ(b.find(kDevToken), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((t.spool() + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TelemetryBatch, RecordAndSizeLimitsOpenNewBatches) {
    TestClient t;
    // Empty payloads keep the size limit out of play: 4096 records take 52 + 4096 * 8 = 32,820
    // bytes, so the record count alone splits the batch.
    for (u32 i = 0; i < TELEMETRY_MAX_RECORDS + 1; i++) append_event(t.c, 0);
    close_batch(t.c);
    std::vector<std::string> names = list_names(t.spool());
    ASSERT_EQ(names.size(), 2u) << "the 4,097th event opens a new batch";
    EXPECT_EQ(le(read_file(t.spool() + "/" + names[0]), 48, 2), 4096u);
    EXPECT_EQ(le(read_file(t.spool() + "/" + names[1]), 48, 2), 1u);

    TestClient u;
    append_event(u.c, 4097); // dropped
    // A record takes 8 + 4096 = 4104 bytes. Fifteen give 61,612 bytes with the header; a sixteenth
    // would give 65,716 and pass 65,536, so it opens the second batch.
    for (u32 i = 0; i < 16; i++) append_event(u.c, 4096);
    close_batch(u.c);
    names = list_names(u.spool());
    ASSERT_EQ(names.size(), 2u) << "a record that would pass 65,536 bytes opens a new batch";
    std::string first = read_file(u.spool() + "/" + names[0]);
    EXPECT_EQ(le(first, 48, 2), 15u);
    EXPECT_EQ(first.size(), 52u + 15 * (8 + 4096));
}

// Starting a session closes its own batch, so no close call is needed before the spool write.
// Ending it adds one record however often it is called.
TEST(TelemetryBatch, SessionStartTravelsAloneAndSessionEndOnce) {
    TestClient t;
    telemetry_session_end(t.c, 3); // no session yet: nothing
    DiagnosticsAppInfo app = {};
    app.app_kind = DIAG_APP_STUDIO;
    app.app_version = "1.0.0.002";
    telemetry_session_start(t.c, &app);
    EXPECT_EQ(list_names(t.spool()).size(), 0u); // closed, waiting for the pump
    telemetry_spool_closed(t.c);
    ASSERT_EQ(list_names(t.spool()).size(), 1u);
    telemetry_session_end(t.c, -2);
    telemetry_session_end(t.c, -2);
    close_batch(t.c);
    std::vector<std::string> names = list_names(t.spool());
    ASSERT_EQ(names.size(), 2u);
    std::string start = read_file(t.spool() + "/" + names[0]);
    EXPECT_EQ(le(start, 52, 2), TELEMETRY_EVENT_SESSION_START);
    std::string end = read_file(t.spool() + "/" + names[1]);
    ASSERT_EQ(end.size(), 52u + 8 + 8);
    EXPECT_EQ(le(end, 52, 2), TELEMETRY_EVENT_SESSION_END);
    // Offset 64 is four bytes into the payload: 52 for the header, 8 for the record head, then 4.
    // The cast to i32 turns the 32 bits read back into a negative number.
    EXPECT_EQ((i32)le(end, 64, 4), -2);
}

TEST(TelemetryBatch, ClosedBatchesWaitInMemoryUnderTheirOwnNames) {
    TestClient t;
    // Payloads of 10 to 14 bytes make the batches distinguishable by file size. Memory holds four
    // closed batches, so the fifth pushes out the one with 10, and sizes from 52 + 8 + 11 upwards
    // remain.
    for (u32 i = 0; i < 5; i++) {
        append_event(t.c, 10 + i);
        telemetry_batch_close(t.c);
    }
    EXPECT_EQ(list_names(t.spool()).size(), 0u) << "closing writes nothing";
    // Closed batches are waiting, so the pump is wanted at once.
    EXPECT_EQ(telemetry_pump_due_ms(t.c), 0u);
    append_event(t.c, 30);
    // Moves the open batch's start away from the others, so a file named after the open batch
    // instead of its own would fail the comparison with its header below. The open batch itself is
    // not written, which leaves four files.
    t.c->batch_start_ms += 5000; // the open batch began well after the closed ones
    telemetry_spool_closed(t.c);
    std::vector<std::string> names = list_names(t.spool());
    ASSERT_EQ(names.size(), 4u) << "the oldest of five went: the spool had not taken four";
    for (u32 i = 0; i < 4; i++) {
        std::string batch = read_file(t.spool() + "/" + names[i]);
        EXPECT_EQ(batch.size(), 52u + 8 + 11 + i) << names[i];
        EXPECT_EQ(names[i].substr(0, 13), std::to_string(le(batch, 40, 8))) << "named for its own start";
    }
    EXPECT_EQ(telemetry_pump_due_ms(t.c), 0u) << "nothing was tried yet: the spool is looked at now";
    // With a full minute to go until the next send, a result of at most 30 seconds can only come
    // from the open batch.
    t.c->current_wait_ms = 60000; // as after a failed send
    t.c->last_attempt_ns = os_now_ns();
    u64 due = telemetry_pump_due_ms(t.c);
    EXPECT_GT(due, 0u);
    EXPECT_LE(due, 30000u) << "the open batch closes before the next send is due";
}

// ---- the spool folder ----

TEST(TelemetrySpool, PruneKeepsFiveHundredFilesAndTwoMebibytes) {
    TestClient t;
    std::string small = make_batch(1, 10);
    // Start times 1000 to 1499 lie far before the client's own batch, so that one sorts last. It
    // is the 501st file, and the file named 1000 has to go.
    for (u32 i = 0; i < 500; i++) spool_file(t, 1000 + i, i, small);
    append_event(t.c, 10);
    close_batch(t.c);
    std::vector<std::string> names = list_names(t.spool());
    EXPECT_EQ(names.size(), 500u);
    EXPECT_EQ(names[0].substr(0, 13), "0000000001001") << "the oldest went";

    TestClient u;
    std::string blob(650000, 'b'); // pruning goes by size only
    // The sum starts at 1,950,000 bytes. Each batch of 15 events adds 61,612: the first gives
    // 2,011,612 and the second 2,073,224, both below 2,097,152. The third gives 2,134,836, so the
    // oldest blob goes and 1,484,836 bytes remain.
    for (u32 i = 0; i < 3; i++) spool_file(u, 2000 + i, i, blob);
    write_file(u.spool() + "/x.tlm.claim-1", blob); // claimed: neither counted nor deleted
    for (u32 i = 0; i < 15; i++) append_event(u.c, 4096); // one batch of about 60 KiB
    close_batch(u.c);
    names = list_names(u.spool());
    // Three blobs, the claimed file and the new batch.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0].substr(0, 13), "0000000002000") << "1.95 MB and 60 KiB stay within 2 MiB";
    for (u32 i = 0; i < 15; i++) append_event(u.c, 4096);
    close_batch(u.c);
    for (u32 i = 0; i < 15; i++) append_event(u.c, 4096);
    close_batch(u.c);
    u64 total = 0;
    for (const std::string &n : list_names(u.spool()))
        if (n.find(".claim-") == std::string::npos) total += fs::file_size(u.spool() + "/" + n);
    EXPECT_LE(total, (u64)TELEMETRY_SPOOL_MAX_BYTES);
    EXPECT_EQ(list_names(u.spool())[0].substr(0, 13), "0000000002001") << "the oldest went first";
    EXPECT_TRUE(fs::exists(u.spool() + "/x.tlm.claim-1"));
}

// The files must be in place before telemetry_create, which runs the scan, so this test builds its
// client by hand instead of using TestClient.
TEST(TelemetrySpool, StartUpScanRestoresClaimsAndSweepsOldFiles) {
    TempDir dir;
    std::string spool = dir.join("telemetry/spool");
    fs::create_directories(spool);
    u64 now = os_unix_time_ms();
    auto at = [](u64 ms) { char b[32]; snprintf(b, sizeof b, "%013llu", (unsigned long long)ms); return std::string(b); };
    const std::string ours = "-0000000000000abc-00000000000000ff-000001.tlm";
    const std::string other = "-0000000000000def-00000000000000ff-000001.tlm";
    // A null `after` means the file stays as it is. A claim goes back to its spool name at ten
    // minutes old, but not at nine or with a stamp in the future. A .tmp file is deleted at ten
    // minutes. Batches of 31 days go and those of 29 stay, even for another account. A .tlm name
    // that can't be read is deleted, and a file with a foreign extension is left alone. The small
    // offsets from `now` keep the names apart.
    struct Case { std::string name; const char *after; } cases[] = {
        {at(now) + ours + ".claim-" + at(now - 9 * 60000), nullptr},
        {at(now - 1) + ours + ".claim-" + at(now - 10 * 60000), "restored"},
        {at(now - 2) + ours + ".claim-" + at(now + 60000), nullptr},
        {at(now - 3) + ours + ".tmp", nullptr},
        {at(now - 10 * 60000) + ours + ".tmp", "deleted"},
        {at(now - 31ull * 86400000) + other, "deleted"},
        {at(now - 29ull * 86400000) + other, nullptr},
        {"junk.tlm", "deleted"},
        {at(now + 86400000) + ours, nullptr},
        {"notes.txt", nullptr},
    };
    // All files are written now and hold one byte, so the scan has to judge age by the times in
    // the names and not by file time or content.
    for (const Case &c : cases) write_file(spool + "/" + c.name, "x");
    TelemetryConfig config = {};
    config.access_token = kDevToken;
    config.consent = 1;
    config.account_id = 0xabc;
    config.base_url = "http://127.0.0.1:9";
    config.data_folder = dir.path.c_str();
    TelemetryClient *c = telemetry_create(&config);
    for (const Case &k : cases) {
        bool present = fs::exists(spool + "/" + k.name);
        if (!k.after) EXPECT_TRUE(present) << k.name;
        else EXPECT_FALSE(present) << k.name;
        if (k.after && std::string(k.after) == "restored") {
            // The restored name is the claimed one cut off at ".claim-".
            EXPECT_TRUE(fs::exists(spool + "/" + k.name.substr(0, k.name.find(".claim-")))) << k.name;
        }
    }
    telemetry_destroy(c);
}

TEST(TelemetrySpool, MemoryOnlyRingKeepsTheFourNewest) {
    TestClient t("http://127.0.0.1:9", 0xabc, 1);
    EXPECT_TRUE(t.c->memory_only);
    for (u32 i = 1; i <= 5; i++) {
        append_event(t.c, i);
        close_batch(t.c);
    }
    EXPECT_FALSE(fs::exists(t.spool()));
    ASSERT_EQ(t.c->ring_count, 4u);
    ASSERT_TRUE(telemetry_send_next(t.c));
    // Offset 54 is the payload length of the first record, which here tells the batches apart.
    // Five went into a ring of four, so the one with length 2 is now the oldest.
    EXPECT_EQ(le(bytes_of(t.c->send_buffer, t.c->send_length), 54, 2), 2u) << "the batch with payload 1 went";
    // A retry must return the batch to the front; at the back it would be sent after newer ones,
    // and the next call would load length 3.
    telemetry_send_finish(t.c, TELEMETRY_RETRY); // back in front
    ASSERT_TRUE(telemetry_send_next(t.c));
    EXPECT_EQ(le(bytes_of(t.c->send_buffer, t.c->send_length), 54, 2), 2u);
    telemetry_send_finish(t.c, TELEMETRY_SENT);
    EXPECT_EQ(t.c->ring_count, 3u);
}

// The finish calls are made with no batch taken out, so only the wait changes. It doubles from 30
// seconds, and 960,000 * 2 = 1,920,000 is capped at 1,800,000. One success resets both the wait
// and the next step.
TEST(TelemetrySpool, BackOffDoublesToHalfAnHour) {
    TestClient t("http://127.0.0.1:9", 0xabc, 1);
    u32 expected[] = {30000, 60000, 120000, 240000, 480000, 960000, 1800000, 1800000};
    for (u32 wait : expected) {
        telemetry_send_finish(t.c, TELEMETRY_RETRY);
        EXPECT_EQ(t.c->current_wait_ms, wait);
    }
    telemetry_send_finish(t.c, TELEMETRY_SENT);
    EXPECT_EQ(t.c->current_wait_ms, 0u);
    EXPECT_EQ(t.c->next_backoff_ms, 30000u);
}

// ---- uploads ----

class TelemetryUpload : public StandInSuite {
protected:

    // Pumps until no upload is in flight after one was started.
    static void pump_one(TelemetryClient *c) {
        // Clears the running wait but not `next_backoff_ms`, so failures over several calls still
        // double. After a success the pump starts the next waiting batch at once, so one call then
        // goes on until the spool is empty or a send fails.
        c->current_wait_ms = 0;
        telemetry_pump(c);
        ASSERT_TRUE(pump_until_done([&] {
            // The callback returns true to keep going. Checking before pumping matters: if the
            // upload has already ended, another pump could start a new one.
            if (!c->upload) return false;
            telemetry_pump(c);
            return c->upload != nullptr;
        }));
    }
};

// Success moves the file to the sent folder. Refusals that would repeat delete it, while 408, 429,
// server errors and broken replies put it back to be tried again.
TEST_F(TelemetryUpload, EveryStatusClassLeavesTheBatchSentDeletedOrSpooled) {
    struct Case { std::string fault; const char *where; } cases[] = {
        {"", "sent"},
        {R"({"status": 204})", "sent"},
        {R"({"status": 400})", "gone"},
        {R"({"status": 401})", "gone"},
        {R"({"status": 404})", "gone"},
        {R"({"status": 413})", "gone"},
        {R"({"status": 408})", "spool"},
        {R"({"status": 429})", "spool"},
        {R"({"status": 500})", "spool"},
        {R"({"status": 503})", "spool"},
        {R"({"close": true})", "spool"},
        {R"({"truncate": 0.5})", "spool"},
    };
    for (const Case &k : cases) {
        TestClient t(service->base.c_str());
        // Drops the closing brace and adds the path, so {"status": 204} becomes [{"status": 204,
        // "path": "/v1/events"}].
        std::string json = k.fault.empty() ? "[]" : "[" + k.fault.substr(0, k.fault.size() - 1) +
                                                        R"(, "path": "/v1/events"})" + "]";
        ASSERT_TRUE(service->set_faults(json)) << json;
        append_event(t.c, 20);
        close_batch(t.c);
        std::string name = list_names(t.spool()).at(0);
        pump_one(t.c);
        std::string where = fs::exists(t.sent() + "/" + name) ? "sent" : fs::exists(t.spool() + "/" + name) ? "spool" : "gone";
        EXPECT_EQ(where, k.where) << k.fault;
        // Counts the files in both folders, so a claim left behind or a second copy would also
        // fail.
        EXPECT_EQ(list_names(t.spool()).size() + list_names(t.sent()).size(), where == "gone" ? 0u : 1u) << k.fault;
        // Only a batch that returns to the spool doubles the next wait; a deleted one leaves it at
        // 30 seconds.
        EXPECT_EQ(t.c->next_backoff_ms, where == "spool" ? 60000u : 30000u) << k.fault;
    }
}

TEST_F(TelemetryUpload, RetriesWaitThenTheNextBatchGoesInTheSameFrame) {
    TestClient t(service->base.c_str());
    for (u32 i = 0; i < 3; i++) {
        append_event(t.c, 10 + i);
        close_batch(t.c);
    }
    // The two failures serve the two pump_one calls; the third attempt succeeds.
    ASSERT_TRUE(service->set_faults(R"([{"path": "/v1/events", "status": 503, "times": 2}])"));
    pump_one(t.c);
    EXPECT_EQ(t.c->current_wait_ms, 30000u);
    telemetry_pump(t.c);
    EXPECT_EQ(t.c->upload, nullptr) << "waits while the back-off runs";
    pump_one(t.c);
    EXPECT_EQ(t.c->current_wait_ms, 60000u);
    t.c->current_wait_ms = 0;
    // Stops on the very pump that put the first file into the sent folder, so the check after it
    // sees the state within that same frame.
    ASSERT_TRUE(pump_until_done([&] {
        telemetry_pump(t.c);
        return list_names(t.sent()).empty();
    }));
    EXPECT_NE(t.c->upload, nullptr) << "the next batch goes out in the frame the last one was sent";
    ASSERT_TRUE(pump_until_done([&] {
        telemetry_pump(t.c);
        return list_names(t.sent()).size() < 3;
    }));
    EXPECT_EQ(list_names(t.spool()).size(), 0u);
    std::string log = service->request_log();
    EXPECT_EQ(log.find(kDevToken), std::string::npos);
}

TEST_F(TelemetryUpload, OtherAccountsBatchesStayAndSentFolderKeepsTwenty) {
    TestClient t(service->base.c_str());
    std::string theirs = t.spool() + "/0000000001000-0000000000000def-0000000000000001-000000.tlm";
    // Written after the client exists, because a start time of 1000 ms is old enough for the
    // start-up scan to delete. It also sorts before the client's own batches, so the sender has to
    // skip it rather than stop there.
    write_file(theirs, make_batch(1, 4, 0xdef));
    for (u32 i = 0; i < 22; i++) {
        append_event(t.c, 4);
        close_batch(t.c);
    }
    ASSERT_TRUE(pump_until_done([&] {
        // Clearing the wait on each pass keeps back-off from holding up the 22 uploads.
        t.c->current_wait_ms = 0;
        telemetry_pump(t.c);
        return t.c->upload || list_names(t.spool()).size() > 1;
    }));
    EXPECT_EQ(list_names(t.spool()), std::vector<std::string>{fs::path(theirs).filename().string()});
    EXPECT_EQ(list_names(t.sent()).size(), 20u);
}

TEST_F(TelemetryUpload, DamagedSpoolFilesAreDroppedAndTheNextOneSent) {
    TestClient t(service->base.c_str());
    // A whole batch would be 70 bytes. Cut to 60, it keeps the header and record head but loses
    // all 10 payload bytes. The start times put both damaged files ahead of the good one.
    std::string bad = spool_file(t, 1000, 0, make_batch(1, 10).substr(0, 60));
    std::string empty = spool_file(t, 1001, 1, "");
    std::string good = spool_file(t, 1002, 2, make_batch(1, 10));
    pump_one(t.c);
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(list_names(t.sent()), std::vector<std::string>{fs::path(good).filename().string()});
}

TEST_F(TelemetryUpload, DestroyDuringSilenceReturnsTheClaim) {
    // The reply is held back for 5 seconds, so the upload is still in flight when the client is
    // destroyed.
    ASSERT_TRUE(service->set_faults(R"([{"path": "/v1/events", "delay": 5}])"));
    TestClient t(service->base.c_str());
    append_event(t.c, 3);
    close_batch(t.c);
    std::string name = list_names(t.spool()).at(0);
    telemetry_pump(t.c);
    ASSERT_NE(t.c->upload, nullptr);
    EXPECT_FALSE(fs::exists(t.spool() + "/" + name)) << "claimed while in flight";
    telemetry_destroy(t.c);
    // Keeps TestClient's destructor from destroying the client twice. The folder belongs to `t`
    // and is still there for the last check.
    t.c = nullptr;
    EXPECT_EQ(list_names(t.spool()), std::vector<std::string>{name});
}
