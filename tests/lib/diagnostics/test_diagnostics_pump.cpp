// The diagnostics pump: what a thread records is written and sent by the
// pump's own thread, the recording thread making no file call, and a stop
// gives up in time on a disk that holds it while the last batch still lands.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/diagnostics/diagnostics_test_util.h"
#include "lib/diagnostics_pump.h"
#include "lib/telemetry.h"
#include "os/os_files.h"

namespace fs = std::filesystem;

namespace {

// The lock guards the list of calls. The recorder's thread id is set before the watch is installed
// and only read after that, so it needs no lock.
std::mutex g_lock;
std::thread::id g_recorder;
std::vector<std::string> g_recorder_calls;

// The watch runs on whichever thread makes the file call. Calls from the pump's thread are
// expected and return before the lock is taken.
void note_call(const char *path) {
    if (std::this_thread::get_id() != g_recorder) return;
    std::lock_guard<std::mutex> hold(g_lock);
    g_recorder_calls.push_back(path);
}

TelemetryClient *make_client(const std::string &data, const std::string &base) {
    TelemetryConfig config = {};
    config.build_kind = DIAG_BUILD_PUBLISH;
    config.account_id = 0xabc;
    config.access_token = kDevToken;
    config.consent = 1;
    config.base_url = base.c_str();
    config.data_folder = data.c_str();
    return telemetry_create(&config);
}

// Each call leaves one closed batch with a single event in it, so the number of batches sent
// equals the number of calls.
void record_batch(TelemetryClient *c, u16 size) {
    std::string payload(size, 'e');
    telemetry_event_append(c, TELEMETRY_EVENT_HUB, payload.data(), size);
    telemetry_batch_close(c);
}

// The license matches the account 0xabc the pump is started with; a record with another one would
// stay in pending.
std::string crash_record(const std::string &id) {
    return "jxcrash 1\nid " + id + "\napp_kind studio\nlicense 0000000000000abc\nend\n";
}

bool has(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names)
        if (n == name) return true;
    return false;
}

bool no_claims(const std::string &folder) {
    for (const std::string &n : list_names(folder))
        if (n.find(".claim-") != std::string::npos) return false;
    return true;
}

// The helper below keeps going while its function returns true, so the condition is turned round
// here.
bool wait_for(const std::function<bool()> &done) {
    return pump_until_done([&] { return !done(); }, 60);
}

class DiagnosticsPumpTest : public StandInSuite {
protected:
    // The watch and the slowdown are global to the process. Clearing them here also covers a test
    // that ended early on a failed ASSERT, which would otherwise slow down the next one.
    void TearDown() override {
        os_files_test_watch(nullptr);
        os_files_test_set_slow(nullptr, 0);
    }
};

} // namespace

TEST_F(DiagnosticsPumpTest, SendsWhatIsRecordedWhileTheRecordingThreadTouchesNoFile) {
    TempDir data;
    fs::create_directories(data.join("crashes/pending"));
    const std::string first = "0123456789abcdef0123456789abcdef", second = "fedcba9876543210fedcba9876543210";
    write_file(data.join("crashes/pending/" + first + ".jxcrash"), crash_record(first));
    TelemetryClient *client = make_client(data.path, service->base);
    ASSERT_TRUE(telemetry_enabled(client));
    // Both batches are closed before the pump exists, so it has to pick up what was already
    // waiting when it starts.
    record_batch(client, 11);
    record_batch(client, 12);

    DiagnosticsPumpConfig config = {};
    config.telemetry = client;
    config.access_token = kDevToken;
    config.account_id = 0xabc;
    config.crash_uploads = 1;
    config.base_url = service->base.c_str();
    config.data_folder = data.path.c_str();
    DiagnosticsPump *pump = diagnostics_pump_start(&config);
    ASSERT_NE(pump, nullptr);
    EXPECT_TRUE(wait_for([&] { return service->received("events").size() == 2; }))
        << "the batches closed before the start are sent one after the other";
    // The first crash run must be finished before the second record is written, or that record
    // could go out in the same run and the later request would prove nothing.
    EXPECT_TRUE(wait_for([&] { return has(list_names(data.join("crashes/sent")), first + ".jxcrash"); }));

    // From here every call into the data folder waits: recording, closing
    // and asking for a crash upload still make no file call here.
    g_recorder = std::this_thread::get_id();
    os_files_test_watch(note_call);
    os_files_test_set_slow(data.path.c_str(), 100);
    // This runs on the watched thread while the watch is on, so the empty list expected below also
    // depends on write_file not going through the watched file calls.
    write_file(data.join("crashes/pending/" + second + ".jxcrash"), crash_record(second));
    record_batch(client, 13);
    diagnostics_pump_crash_upload(pump);
    {
        // The lock is held only for this look at the list. The message with front() is evaluated
        // only on failure, when the list has an entry.
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_TRUE(g_recorder_calls.empty()) << g_recorder_calls.front();
    }
    EXPECT_TRUE(wait_for([&] { return has(list_names(data.join("crashes/sent")), second + ".jxcrash"); }))
        << "a record written after the first run went out in a run asked for later";
    EXPECT_TRUE(wait_for([&] {
        return !list_names(data.join("telemetry/spool")).empty() || service->received("events").size() == 3;
    })) << "the batch recorded meanwhile is spooled, or already sent";
    // The slowdown is lifted first, so the stop that follows has ordinary file calls to wait for
    // and can finish in time.
    os_files_test_set_slow(nullptr, 0);

    // True means the pump finished within the limit, so the claims it held must be gone by now.
    EXPECT_TRUE(diagnostics_pump_stop(pump, 60000));
    EXPECT_TRUE(no_claims(data.join("telemetry/spool")));
    EXPECT_TRUE(no_claims(data.join("crashes/pending")));
    EXPECT_EQ(list_names(data.join("crashes/sent")).size(), 2u);
}

TEST_F(DiagnosticsPumpTest, AStopGivesUpOnAHeldDiskAndTheLastBatchStillLands) {
    TempDir data;
    TelemetryClient *client = make_client(data.path, "http://127.0.0.1:9");
    DiagnosticsPumpConfig config = {};
    config.telemetry = client;
    // No token is set and crash uploads are left off, so the pump's work here is the telemetry
    // batch.
    config.data_folder = data.path.c_str();
    DiagnosticsPump *pump = diagnostics_pump_start(&config);
    ASSERT_NE(pump, nullptr);
    // Each call now takes far longer than the stop waits.
    os_files_test_set_slow(data.path.c_str(), 1500);
    record_batch(client, 20);
    // False means the stop gave up after 100 ms while a single file call takes 1500. The pump's
    // thread is still working then, so the data folder has to stay until the batch shows up.
    EXPECT_FALSE(diagnostics_pump_stop(pump, 100));
    EXPECT_TRUE(wait_for([&] { return list_names(data.join("telemetry/spool")).size() == 1; }))
        << "the pump finished on its own";
}
