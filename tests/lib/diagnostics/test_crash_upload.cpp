// The crash uploader against the stand-in web service: claims, the repair
// scan, every answer class, log tails, filing and the crash event.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/crash_report.h"
#include "lib/diagnostics/diagnostics_test_util.h"
#include "lib/telemetry.h"
#include "os/os.h"
#include "os/os_files.h"

namespace fs = std::filesystem;

namespace {

// The number is printed as 32 zero-padded hex digits with 0x100 added, so record_id(2) ends in 102
// and the ids sort as text in the order of their numbers, which the expected folder lists rely on.
// The buffer has one byte more for the terminator.
std::string record_id(u32 n) {
    char id[33];
    snprintf(id, sizeof id, "%032x", n + 0x100);
    return id;
}

// The defaults describe a record that an uploader for account 0xabc sends: a zero license does not
// count as another account's. A test sets only the fields it is about.
struct RecordSpec {
    u64 license = 0;
    const char *app_kind = "studio";
    std::string log_file;
    std::string extra;
};

// The license goes out as 16 hex digits. Whatever is in extra lands just before the closing end
// line, so it must bring its own newlines.
std::string make_record(const std::string &id, const RecordSpec &s = {}) {
    char license[17];
    snprintf(license, sizeof license, "%016llx", (unsigned long long)s.license);
    return "jxcrash 1\nid " + id + "\nplatform linux\napp_kind " + s.app_kind + "\napp_version 1.0.0.002\n" +
           "license " + license + "\nlog_file " + s.log_file + "\nsignal 3221225477\nuptime_ms 1234\n" + s.extra +
           "end\n";
}

// Each fixture has a data folder of its own. Only the pending folder is made up front, so a test
// that fills the sent folder before the run has to create it first.
struct Fixture {
    TempDir data;
    std::string pending() const { return data.join("crashes/pending"); }
    std::string sent() const { return data.join("crashes/sent"); }

    Fixture() { fs::create_directories(pending()); }

    // A record file whose modification time is `age_ms` in the past.
    std::string put(const std::string &name, const std::string &bytes, u64 age_ms = 60000) {
        std::string path = pending() + "/" + name;
        write_file(path, bytes);
        // The age is taken off in milliseconds and the result multiplied by 1000, because the file
        // time is set in microseconds.
        os_set_file_time(path.c_str(), (os_unix_time_ms() - age_ms) * 1000);
        return path;
    }

    // The config lives only for this call, while the strings it points at belong to the fixture
    // and the caller. The result is null when the uploader refuses the token; otherwise the caller
    // has to destroy it.
    CrashUploader *create(const std::string &base, u64 account = 0xabc, TelemetryClient *telemetry = nullptr,
                          const char *token = kDevToken) {
        CrashUploaderConfig c = {};
        c.base_url = base.c_str();
        c.bearer_token = token;
        c.account_id = account;
        c.telemetry = telemetry;
        c.data_folder = data.path.c_str();
        return crash_uploader_create(&c);
    }
};

// The lambda answers true while there is more to do, and pumping ends with the first result other
// than running. If the wait runs out, the expectation fails and running is returned, so the
// caller's own comparison fails too.
i32 run(CrashUploader *u) {
    i32 result = CRASH_UPLOAD_RUNNING;
    EXPECT_TRUE(pump_until_done([&] { return (result = crash_uploader_pump(u)) == CRASH_UPLOAD_RUNNING; }));
    return result;
}

// This is the logs folder of the running program and not one below the fixture's data folder.
// Tests that want a log to be uploaded have to write it here, because a log elsewhere is not sent.
std::string session_log_folder() {
    char logs[1024];
    EXPECT_NE(os_app_data_dir("logs", logs, sizeof logs), 0u);
    return logs;
}

} // namespace

class CrashUpload : public StandInSuite {
protected:
    // The spec is the inside of a JSON object without braces or path, such as "status": 500.
    static void fault(const std::string &spec) { fault_on("/v1/crashes/*", spec); }
};

// One run takes at most eight records, oldest modification time first, and ends as over even
// though four are still waiting. Those four keep their plain names.
TEST_F(CrashUpload, SendsTheEightOldestAndLeavesTheRest) {
    Fixture f;
    // Record 0 is 100 seconds old and record 11 is 89 seconds old, so a lower number means an
    // older file and records 0 to 7 are the ones to go.
    for (u32 i = 0; i < 12; i++) f.put(record_id(i) + ".jxcrash", make_record(record_id(i)), 100000 - i * 1000);
    CrashUploader *u = f.create(service->base);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(run(u), CRASH_UPLOAD_RUN_OVER);
    EXPECT_EQ(u->sent_count, 8u);
    crash_uploader_destroy(u);
    std::vector<std::string> sent = list_names(f.sent());
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent.front(), record_id(0) + ".jxcrash");
    EXPECT_EQ(sent.back(), record_id(7) + ".jxcrash");
    EXPECT_EQ(list_names(f.pending()).size(), 4u);
    std::vector<std::string> got = service->received("crashes");
    EXPECT_NE(std::find(got.begin(), got.end(), record_id(3) + ".jxcrash"), got.end());
    EXPECT_EQ(service->received_bytes("crashes", record_id(3) + ".jxcrash"), make_record(record_id(3)));
    EXPECT_EQ(service->request_log().find(kDevToken), std::string::npos);
}

TEST_F(CrashUpload, TokenOtherAccountsAndBadRecords) {
    Fixture f;
    // A token of 63 characters is refused at creation, as is a null one on the next line. The
    // temporary string lives until the whole statement ends, so its pointer holds during the call.
    EXPECT_EQ(f.create(service->base, 0xabc, nullptr, std::string(63, 't').c_str()), nullptr);
    EXPECT_EQ(f.create(service->base, 0xabc, nullptr, nullptr), nullptr);

    RecordSpec theirs;
    theirs.license = 0xdef;
    // The uploader runs for 0xabc, so this record is counted as another account's and stays in
    // pending under its own name.
    f.put(record_id(201) + ".jxcrash", make_record(record_id(201), theirs));
    // Records 2 to 6 are each unusable in a different way: too large, no header, an id that is too
    // short, an empty file, and an id with path characters. They are filed away without being
    // sent, so they cannot block later runs.
    f.put(record_id(2) + ".jxcrash", std::string(5000000, 'x'));
    f.put(record_id(3) + ".jxcrash", "not a record\n");
    f.put(record_id(4) + ".jxcrash", "jxcrash 1\nid short\nend\n");
    f.put(record_id(5) + ".jxcrash", "");
    // An id of the right length that would lead the request elsewhere.
    f.put(record_id(6) + ".jxcrash", make_record("../../v1/reports?x=0123456789abc"));
    LogSince log;
    CrashUploader *u = f.create(service->base);
    EXPECT_EQ(run(u), CRASH_UPLOAD_RUN_OVER);
    EXPECT_EQ(u->other_account_count, 1);
    // Five are records 2 to 6. The other account's record is not among the handled ones.
    EXPECT_EQ(u->handled_count, 5u);
    crash_uploader_destroy(u);
    EXPECT_EQ(list_names(f.pending()), std::vector<std::string>{record_id(201) + ".jxcrash"});
    std::vector<std::string> expected;
    // The ending .rejected replaces .jxcrash here, whereas the report uploader appends it to the
    // full name.
    for (u32 i = 2; i <= 6; i++) expected.push_back(record_id(i) + ".rejected");
    EXPECT_EQ(list_names(f.sent()), expected);
    std::string big = f.pending() + "/" + record_id(2) + ".jxcrash";
    EXPECT_TRUE(log.has("crash: " + big + " is 5000000 bytes; not sent")) << log.text();
    EXPECT_TRUE(log.has("crash: " + f.pending() + "/" + record_id(3) + ".jxcrash is not a crash record; not sent"));
    std::vector<std::string> got = service->received("crashes");
    EXPECT_EQ(std::find(got.begin(), got.end(), record_id(201) + ".jxcrash"), got.end());
}

TEST_F(CrashUpload, EveryAnswerLeavesTheRecordFiledOrPending) {
    // There are three outcomes. 200 and 409 both file the record as sent, 400 and 413 reject that
    // record but let the run go on, and the rest, including a dropped connection or a body cut
    // short, keep the record and make the uploader back off.
    struct Case { std::string fault; const char *where; i32 result; } cases[] = {
        {R"("status": 200)", "sent", CRASH_UPLOAD_RUN_OVER},
        {R"("status": 409)", "sent", CRASH_UPLOAD_RUN_OVER},
        {R"("status": 400)", "rejected", CRASH_UPLOAD_RUN_OVER},
        {R"("status": 413)", "rejected", CRASH_UPLOAD_RUN_OVER},
        {R"("status": 403)", "pending", CRASH_UPLOAD_BACKING_OFF},
        {R"("status": 500)", "pending", CRASH_UPLOAD_BACKING_OFF},
        {R"("status": 503)", "pending", CRASH_UPLOAD_BACKING_OFF},
        {R"("close": true)", "pending", CRASH_UPLOAD_BACKING_OFF},
        {R"("truncate": 0.5, "body": "record stored, and more")", "pending", CRASH_UPLOAD_BACKING_OFF},
    };
    for (const Case &k : cases) {
        Fixture f;
        fault(k.fault);
        std::string id = record_id(9);
        f.put(id + ".jxcrash", make_record(id));
        // This record is one second old against the default 60, so the one under test goes first.
        // It also shows that a failure ends the run before the next record is lost or filed.
        f.put(record_id(10) + ".jxcrash", make_record(record_id(10)), 1000);
        CrashUploader *u = f.create(service->base);
        EXPECT_EQ(run(u), k.result) << k.fault;
        crash_uploader_destroy(u);
        // A record that is in neither folder under one of these names, for example one left under
        // its claim name, comes out as lost and fails every case.
        std::string where = fs::exists(f.sent() + "/" + id + ".jxcrash")    ? "sent"
                            : fs::exists(f.sent() + "/" + id + ".rejected") ? "rejected"
                            : fs::exists(f.pending() + "/" + id + ".jxcrash") ? "pending"
                                                                               : "lost";
        EXPECT_EQ(where, k.where) << k.fault;
        // The marker's name ends in the account id in hex, here abc for 0xabc.
        std::string marker = f.data.join("crashes/send_backoff_abc");
        EXPECT_EQ(fs::exists(marker), k.result == CRASH_UPLOAD_BACKING_OFF) << k.fault;
        if (k.result == CRASH_UPLOAD_BACKING_OFF) {
            EXPECT_EQ(list_names(f.pending()).size(), 2u) << "every record stays pending";
            // The next start within 15 minutes backs off without touching anything.
            ASSERT_TRUE(service->set_faults("[]"));
            // The service answers normally again, so backing off here can come only from the
            // marker.
            CrashUploader *again = f.create(service->base);
            EXPECT_EQ(crash_uploader_pump(again), CRASH_UPLOAD_BACKING_OFF);
            // A count of zero shows that the pending folder was not even listed.
            EXPECT_EQ(again->pending_count, 0u);
            crash_uploader_destroy(again);
            // The marker's age is its modification time, so setting it 16 minutes back ends the
            // 15-minute pause without waiting.
            os_set_file_time(marker.c_str(), (os_unix_time_ms() - 16 * 60000) * 1000);
            again = f.create(service->base);
            EXPECT_EQ(run(again), CRASH_UPLOAD_RUN_OVER);
            crash_uploader_destroy(again);
            EXPECT_FALSE(fs::exists(marker)) << "a success deletes the marker";
            EXPECT_EQ(list_names(f.sent()).size(), 2u);
        }
    }
}

TEST_F(CrashUpload, RepairScanReturnsStaleClaimsAndDropsOldRecords) {
    Fixture f;
    u64 now = os_unix_time_ms();
    // A claim carries its time in the file name. One from an hour ahead is not stale and must be
    // left alone.
    std::string future = record_id(1) + ".jxcrash.claim-" + std::to_string(now + 3600000);
    // Eleven minutes is past the 10-minute limit. The file itself is only 60 seconds old, so the
    // time in the name is what decides.
    std::string stale = record_id(2) + ".jxcrash.claim-" + std::to_string(now - 11 * 60000);
    f.put(future, make_record(record_id(1)));
    f.put(stale, make_record(record_id(2)));
    // A temporary file two minutes old is taken as a finished record and sent, while the
    // one-second-old file below may still be being written and stays.
    f.put(record_id(3) + ".jxcrash.tmp", make_record(record_id(3)), 2 * 60000);
    f.put(record_id(4) + ".jxcrash.tmp", make_record(record_id(4)), 1000);
    // The age limit lies between 29 and 31 days. The ull suffix is needed because 31 times
    // 86400000 is 2678400000, more than an int holds.
    f.put(record_id(5) + ".jxcrash", make_record(record_id(5)), 31ull * 86400000);
    f.put(record_id(6) + ".jxcrash", make_record(record_id(6)), 29ull * 86400000);
    CrashUploader *u = f.create(service->base);
    EXPECT_EQ(run(u), CRASH_UPLOAD_RUN_OVER);
    crash_uploader_destroy(u);
    std::vector<std::string> sent = list_names(f.sent());
    EXPECT_EQ(sent, (std::vector<std::string>{record_id(2) + ".jxcrash", record_id(3) + ".jxcrash",
                                              record_id(6) + ".jxcrash"}));
    // Record 5 is in neither list, so it was deleted and not filed.
    EXPECT_EQ(list_names(f.pending()), (std::vector<std::string>{future, record_id(4) + ".jxcrash.tmp"}));
}

TEST_F(CrashUpload, LogTailsAreCutRedactedAndOnlyFromTheLogsFolder) {
    std::string logs = session_log_folder();
    std::string big_log = logs + "/session_2026-01-01_00-00-00.log";
    std::string text;
    // Ten mebibytes is more than either limit below, so both kinds of app get a cut log.
    for (u32 i = 0; text.size() < 10u * 1024 * 1024; i++) text += "line " + std::to_string(i) + " /home/alice/x\n";
    write_file(big_log, text);
    TempDir elsewhere;
    std::string outside = elsewhere.join("session_outside.log");
    write_file(outside, "secret outside the logs folder\n");

    // The limit is the number of bytes read from the end of the log: 8 MiB for studio and 256 KiB
    // for game_publish. Zero means no log may arrive. The last path leads to the same file as the
    // first, but is refused because it goes through a parent folder.
    struct Case { const char *kind; std::string log; u64 limit; } cases[] = {
        {"studio", big_log, 8388608},
        {"game_publish", big_log, 262144},
        {"studio", outside, 0},
        {"studio", logs + "/../" + fs::path(logs).filename().string() + "/session_2026-01-01_00-00-00.log", 0},
    };
    // Every case gets an id of its own, since the service is shared and keeps what earlier cases
    // sent.
    u32 n = 20;
    for (const Case &k : cases) {
        Fixture f;
        std::string id = record_id(n++);
        RecordSpec spec;
        spec.app_kind = k.kind;
        spec.log_file = k.log;
        f.put(id + ".jxcrash", make_record(id, spec));
        CrashUploader *u = f.create(service->base);
        EXPECT_EQ(run(u), CRASH_UPLOAD_RUN_OVER);
        crash_uploader_destroy(u);
        std::string got = service->received_bytes("crashes", id + ".log");
        if (!k.limit) {
            EXPECT_TRUE(got.empty()) << k.log;
            continue;
        }
        // The cut is made on the raw log and the partial first line dropped before redaction, so
        // what arrives is shorter than the limit.
        std::string tail = text.substr(text.size() - k.limit);
        tail = tail.substr(tail.find('\n') + 1);
        std::string redacted;
        // Each /home/alice, 11 bytes long, becomes a tilde, so /home/alice/x turns into ~/x.
        for (size_t at = 0; at < tail.size();) {
            size_t home = tail.find("/home/alice", at);
            if (home == std::string::npos) {
                redacted += tail.substr(at);
                break;
            }
            redacted += tail.substr(at, home - at) + "~";
            at = home + 11;
        }
        EXPECT_EQ(got.size(), redacted.size()) << k.kind;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of log.
        EXPECT_TRUE(got == redacted) << k.kind;
        EXPECT_EQ(list_names(f.sent()), std::vector<std::string>{id + ".jxcrash"});
    }
}

TEST_F(CrashUpload, FailedLogUploadStillFilesTheRecordAsSent) {
    std::string log_path = session_log_folder() + "/session_small.log";
    write_file(log_path, "a few lines\nof log\n");
    // Only the log request fails; the record itself is stored. The run must end as over and not
    // back off, or one bad log would hold up later records.
    ASSERT_TRUE(service->set_faults(R"([{"path": "/v1/crashes/*/log", "status": 500}])"));
    Fixture f;
    std::string id = record_id(40);
    RecordSpec spec;
    spec.log_file = log_path;
    f.put(id + ".jxcrash", make_record(id, spec));
    LogSince log;
    CrashUploader *u = f.create(service->base);
    EXPECT_EQ(run(u), CRASH_UPLOAD_RUN_OVER);
    crash_uploader_destroy(u);
    EXPECT_TRUE(log.has("crash: the session log of " + id + " was not stored (HTTP 500)")) << log.text();
    EXPECT_EQ(list_names(f.sent()), std::vector<std::string>{id + ".jxcrash"});
}

TEST_F(CrashUpload, DestroyDuringSilenceReturnsTheClaim) {
    fault(R"("delay": 5)");
    Fixture f;
    std::string id = record_id(50);
    f.put(id + ".jxcrash", make_record(id));
    CrashUploader *u = f.create(service->base);
    // Each round pumps first and then looks at the state, so the loop stops as soon as the request
    // is under way and its answer is still held back.
    ASSERT_TRUE(pump_until_done([&] { return crash_uploader_pump(u) == CRASH_UPLOAD_RUNNING && u->state < 2; }));
    EXPECT_EQ(u->state, CRASH_UPLOAD_SEND_RECORD);
    EXPECT_TRUE(list_names(f.pending())[0].find(".claim-") != std::string::npos);
    crash_uploader_destroy(u);
    EXPECT_EQ(list_names(f.pending()), std::vector<std::string>{id + ".jxcrash"});
}

TEST_F(CrashUpload, SentFolderKeepsTheTwentyNewest) {
    Fixture f;
    fs::create_directories(f.sent());
    for (u32 i = 0; i < 24; i++) {
        std::string path = f.sent() + "/old" + std::to_string(100 + i) + ".jxcrash";
        write_file(path, "x");
        // The files are about a day old, each a second newer than the one before. With the new
        // record there are 25, so old100 to old104 have to go.
        os_set_file_time(path.c_str(), (os_unix_time_ms() - 86400000 + i * 1000ull) * 1000);
    }
    std::string id = record_id(60);
    f.put(id + ".jxcrash", make_record(id));
    CrashUploader *u = f.create(service->base);
    EXPECT_EQ(run(u), CRASH_UPLOAD_RUN_OVER);
    crash_uploader_destroy(u);
    std::vector<std::string> sent = list_names(f.sent());
    ASSERT_EQ(sent.size(), 20u);
    // The id begins with a zero and so sorts before the names that begin with old.
    EXPECT_EQ(sent.front(), id + ".jxcrash");
    EXPECT_EQ(sent[1], "old105.jxcrash") << "the five oldest went";
}

TEST_F(CrashUpload, SentRecordsBecomeCrashEvents) {
    TempDir tdir;
    TelemetryConfig config = {};
    config.access_token = kDevToken;
    config.consent = 1;
    config.account_id = 0xabc;
    // The batch is read from the spool folder below, so this client needs no service that answers.
    config.base_url = "http://127.0.0.1:9";
    config.data_folder = tdir.path.c_str();
    TelemetryClient *telemetry = telemetry_create(&config);

    Fixture f;
    std::string id = record_id(70);
    RecordSpec spec;
    spec.app_kind = "game_dev";
    // Each frame is matched to the module whose range holds it. 0x4020 lies in the module at
    // 0x4000 and gives game+0x20, and 0x4abc gives game+0xabc. The libc frame 0x1010 and 0x9999,
    // which is in no module, are left out of the summary.
    spec.extra = "fault_addr 0x10\nmodule 0x1000 0x1000 - /usr/lib/libc.so.6\nmodule 0x4000 0x1000 abc "
                 "/opt/game/bin/game\nframe 0x1010\nframe 0x4020\nframe 0x9999\nframe 0x4abc\n";
    f.put(id + ".jxcrash", make_record(id, spec));
    fault(R"("status": 409)");
    CrashUploader *u = f.create(service->base, 0xabc, telemetry);
    EXPECT_EQ(run(u), CRASH_UPLOAD_RUN_OVER);
    char frames[256];
    // The summary belongs to the uploader, so it has to be read before the destroy.
    u32 n = crash_record_frames_summary(&u->summary, frames, sizeof frames);
    EXPECT_EQ(std::string(frames, n), "game+0x20\ngame+0xabc");
    crash_uploader_destroy(u);
    EXPECT_TRUE(service->received_bytes("crashes", id + ".log").empty()) << "409: no log";

    // The order matters: the open batch must be closed before it can be written to the spool.
    telemetry_batch_close(telemetry);
    telemetry_spool_closed(telemetry);
    std::vector<std::string> batches = list_names(tdir.join("telemetry/spool"));
    ASSERT_EQ(batches.size(), 1u);
    std::string b = read_file(tdir.join("telemetry/spool/" + batches[0]));
    // The first event's type is at byte 52 and its payload starts at byte 60. The payload has 33
    // fixed bytes, then the strings.
    ASSERT_GT(b.size(), 60u + 33);
    EXPECT_EQ((u8)b[52], TELEMETRY_EVENT_CRASH);
    std::string payload = b.substr(60);
    EXPECT_EQ((u8)payload[0], 2) << "game_dev";
    // The signature is the 64-bit FNV-1a hash of the frames text, newline included, stored as
    // eight little-endian bytes at payload offset 13.
    u64 signature = 0xcbf29ce484222325ull;
    for (char c : std::string("game+0x20\ngame+0xabc")) signature = (signature ^ (u8)c) * 0x100000001B3ull;
    u64 got = 0;
    for (int i = 0; i < 8; i++) got |= (u64)(u8)payload[13 + i] << (8 * i);
    EXPECT_EQ(got, signature);
    EXPECT_EQ(payload.substr(33), "\x20" + id + "\x09" "game+0x20\x09" "1.0.0.002");
    telemetry_destroy(telemetry);
}
