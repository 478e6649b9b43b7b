// The diagnostics pump's thread, its sleep and its end.
#include "lib/diagnostics_pump.h"

#include <atomic>
#include <new>

#include "lib/crash_report.h"
#include "lib/log.h"
#include "lib/report.h"
#include "lib/telemetry.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_sync.h"

static constexpr u64 PUMP_SCRATCH_RESERVE = JX_MIB(16);
// A read or a request of an uploader is polled this often; a sleep with
// nothing due is cut at an hour only because a wait needs a limit.
static constexpr u64 PUMP_UPLOADER_POLL_MS = 20;
static constexpr u64 PUMP_LONGEST_SLEEP_MS = 3600000;

enum : u32 { PUMP_HELD_BY_CALLER = 1, PUMP_HELD_BY_THREAD = 2 };

struct DiagnosticsPump {
    TelemetryClient *telemetry;
    char token[TELEMETRY_TOKEN_LENGTH + 1];
    u64 account_id;
    char *base_url;    // null: the API base setting
    char *data_folder; // null: the data root
    CrashUploader *crash;
    ReportUploader *report;
    b32 report_wanted; // the thread's own: one run, at its start
    OsThread *thread;
    std::atomic<u32> crash_wanted;
    std::atomic<u32> stop;
    // 1 once the thread's end is done; the stopping caller waits on it.
    std::atomic<u32> finished;
    // The caller and the thread each hold the record; the last to let go frees it.
    std::atomic<u32> holds;
    u64 size; // the block: the record and its texts
};

static void pump__free(DiagnosticsPump *p) {
    // Freed with the record, never before: a stop or a crash upload asked
    // for as the thread ends still wakes the client's word.
    telemetry_destroy(p->telemetry);
    u64 size = p->size;
    p->~DiagnosticsPump();
    os_mem_free(p, size);
}

// A copy after the record, in the same block; null stays null.
static char *pump__keep(char **at, const char *text) {
    if (!text) return nullptr;
    u32 n = (u32)strlen(text) + 1;
    memcpy(*at, text, n);
    char *kept = *at;
    *at += n;
    return kept;
}

static void pump__let_go(DiagnosticsPump *p, u32 hold) {
    u32 before = p->holds.fetch_and(~hold, std::memory_order_acq_rel);
    if ((before & ~hold) == 0) pump__free(p);
}

static void pump__make_crash_uploader(DiagnosticsPump *p) {
    CrashUploaderConfig config = {};
    config.bearer_token = p->token;
    config.account_id = p->account_id;
    config.telemetry = telemetry_enabled(p->telemetry) ? p->telemetry : nullptr;
    config.base_url = p->base_url;
    config.data_folder = p->data_folder;
    p->crash = crash_uploader_create(&config);
}

static void pump__crash_step(DiagnosticsPump *p) {
    if (!p->crash && p->crash_wanted.exchange(0)) pump__make_crash_uploader(p);
    if (!p->crash || crash_uploader_pump(p->crash) == CRASH_UPLOAD_RUNNING) return;
    crash_uploader_destroy(p->crash);
    p->crash = nullptr;
}

static void pump__report_step(DiagnosticsPump *p) {
    if (p->report_wanted) {
        p->report_wanted = 0;
        p->report = report_uploader_create(p->base_url, p->token, p->account_id, p->data_folder);
    }
    if (!p->report || report_uploader_pump(p->report)) return;
    report_uploader_destroy(p->report);
    p->report = nullptr;
}

static u64 pump__due_ms(DiagnosticsPump *p) {
    if (p->crash || p->report || p->crash_wanted.load()) return PUMP_UPLOADER_POLL_MS;
    return min_u64(telemetry_pump_due_ms(p->telemetry), PUMP_LONGEST_SLEEP_MS);
}

// Spools what was recorded to the end and gives every claim back: the
// process is ending, or telemetry is being started again.
static void pump__finish(DiagnosticsPump *p) {
    crash_uploader_destroy(p->crash);
    p->crash = nullptr;
    report_uploader_destroy(p->report);
    p->report = nullptr;
    telemetry_spool_closed(p->telemetry);
    telemetry_release_upload(p->telemetry);
}

static void pump__thread_main(void *user) {
    DiagnosticsPump *p = (DiagnosticsPump *)user;
    ThreadContext ctx;
    tctx_helper_begin(&ctx, PUMP_SCRATCH_RESERVE);
    while (!p->stop.load(std::memory_order_acquire)) {
        u32 seen = p->telemetry->pulse.load(std::memory_order_acquire);
        telemetry_pump(p->telemetry);
        pump__crash_step(p);
        pump__report_step(p);
        tctx_reset_temp_arenas();
        u64 due = pump__due_ms(p);
        if (due && !p->stop.load(std::memory_order_acquire))
            os_wait_address((volatile u32 *)&p->telemetry->pulse, seen, due * 1000);
    }
    pump__finish(p);
    tctx_reset_temp_arenas();
    p->finished.store(1, std::memory_order_release);
    os_wake_address((volatile u32 *)&p->finished);
    tctx_helper_end(&ctx);
    pump__let_go(p, PUMP_HELD_BY_THREAD);
}

DiagnosticsPump *diagnostics_pump_start(const DiagnosticsPumpConfig *config) {
    JX_ASSERT(config && config->telemetry);
    u64 texts = (config->base_url ? strlen(config->base_url) + 1 : 0) +
                (config->data_folder ? strlen(config->data_folder) + 1 : 0);
    DiagnosticsPump *p = (DiagnosticsPump *)os_mem_alloc(sizeof(DiagnosticsPump) + texts);
    if (!p) {
        LOG_ERROR("lib", "diagnostics: no memory for the pump; nothing is sent this session");
        telemetry_destroy(config->telemetry);
        return nullptr;
    }
    new (p) DiagnosticsPump();
    p->size = sizeof(DiagnosticsPump) + texts;
    char *at = (char *)(p + 1);
    p->base_url = pump__keep(&at, config->base_url);
    p->data_folder = pump__keep(&at, config->data_folder);
    p->telemetry = config->telemetry;
    if (config->access_token) cstr_copy(p->token, config->access_token, sizeof p->token);
    p->account_id = config->account_id;
    if (config->crash_uploads) p->crash_wanted.store(1);
    p->report_wanted = config->report_uploads;
    p->holds.store(PUMP_HELD_BY_CALLER | PUMP_HELD_BY_THREAD);
    p->thread = os_thread_start(pump__thread_main, p);
    if (!p->thread) {
        LOG_ERROR("lib", "diagnostics: no thread for the pump; nothing is sent this session");
        pump__finish(p);
        pump__free(p);
        return nullptr;
    }
    os_thread_set_name(p->thread, "diagnostics");
    return p;
}

void diagnostics_pump_crash_upload(DiagnosticsPump *pump) {
    if (!pump) return;
    pump->crash_wanted.store(1, std::memory_order_release);
    telemetry_wake_pump(pump->telemetry);
}

b32 diagnostics_pump_stop(DiagnosticsPump *pump, u64 timeout_ms) {
    if (!pump) return 1;
    pump->stop.store(1, std::memory_order_release);
    telemetry_wake_pump(pump->telemetry);
    u64 start = os_now_ns();
    while (!pump->finished.load(std::memory_order_acquire)) {
        u64 waited = os_ns_between(os_now_ns(), start) / 1000000ull;
        if (waited >= timeout_ms) {
            os_thread_release(pump->thread);
            pump__let_go(pump, PUMP_HELD_BY_CALLER);
            return 0;
        }
        os_wait_address((volatile u32 *)&pump->finished, 0, (timeout_ms - waited) * 1000);
    }
    os_thread_join(pump->thread);
    pump__let_go(pump, PUMP_HELD_BY_CALLER);
    return 1;
}
