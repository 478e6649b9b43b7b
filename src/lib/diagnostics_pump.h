// The diagnostics pump: a thread of its own that writes the telemetry
// client's closed batches into the spool and sends them, and runs the crash
// uploader and the report uploader, so the frame loop that records events
// and asks for crash uploads never waits on the disk or the network. It
// sleeps until the client has work (a batch closed, an old batch due, the
// wait before the next send over), polling only while a request or a read
// is in flight.
#pragma once
#include "lib/base.h"

struct TelemetryClient;
struct DiagnosticsPump;

struct DiagnosticsPumpConfig {
    TelemetryClient *telemetry; // taken over: the pump frees it when it stops
    const char *access_token;   // copied; the uploaders' bearer token
    u64 account_id;
    b32 crash_uploads;  // a run over the pending crash records now
    b32 report_uploads; // one run over the pending problem reports now
    const char *base_url;    // null: the API base setting
    const char *data_folder; // null: the data root
};

// Starts the pump's thread. Null (logged) when it cannot be had: the
// client is then freed here and nothing is sent this session.
DiagnosticsPump *diagnostics_pump_start(const DiagnosticsPumpConfig *config);
// Asks for a run over the pending crash records: at once, or after the run
// under way (which listed the folder when it began). Any thread.
void diagnostics_pump_crash_upload(DiagnosticsPump *pump);
// Stops the pump: on its thread the closed batches are spooled, the
// uploaders stop with their claims given back and the client is freed.
// Waits `timeout_ms` at most; false when the disk held the pump longer,
// which then finishes (and frees itself) on its own. Null is ignored.
b32 diagnostics_pump_stop(DiagnosticsPump *pump, u64 timeout_ms);
