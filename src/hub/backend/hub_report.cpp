// The problem-report backend over the diagnostics' report library.
#include "hub/backend/hub_report.h"
#include "engine/gpu/gpu.h"
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/crash_report.h"
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/report.h"
#include "lib/telemetry.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_shell.h"

// Takes one problem report from an opened form to a bundle that was sent or kept, through the
// state in b->report. Opening starts two background jobs, a look for a recent crash record and a
// version probe of the command-line tool, and hub_report_poll has to be called again and again to
// collect what they and the sender finish. Sending gathers the texts in the report's arena and
// hands one record to a separate thread. Until hub_report_poll has taken that thread's result,
// opening and closing do nothing, so the arena stays whole.
static const char *const HUB_APP_VERSION = "1.0.0.002";

static bool hub__project_valid(HubBackend *b, i32 index) { return index >= 0 && (u32)index < b->project_count; }

// Gives up the crash look and the probe in whichever stage it is. The handles go before the
// probe_running test because the crash look can be pending while no probe runs; with the pointers
// null, hub_report_poll no longer waits for them.
static void hub__probe_stop(HubReportState *r) {
    hub_file_work_release(r->look);
    r->look = nullptr;
    hub_file_work_release(r->probe_look);
    r->probe_look = nullptr;
    hub_program_start_drop(r->probe_start);
    r->probe_start = nullptr;
    if (!r->probe_running) return;
    // While the tool is still being looked for or started, pid is 0 and there is no process to
    // kill.
    if (r->probe.pid) os_process_kill(&r->probe);
    r->probe_running = 0;
}

// ---- the form ----

// "last.jxcrash" when it is less than a day old (and not dated ahead),
// looked at by the file thread when the form opens.
struct HubCrashLook {
    char path[1024];
    b32 recent;
};

static void hub__crash_look_run(void *bytes) {
    HubCrashLook *l = (HubCrashLook *)bytes;
    FileStat st = os_file_stat(l->path);
    // The wall clock reads milliseconds: a record written this millisecond is not ahead of it.
    u64 now_ms = os_unix_time_ms(), file_ms = st.last_write_us / 1000;
    // The test for a record dated ahead comes before the subtraction, which is unsigned and would
    // wrap to a huge age. An age of 86,399,999 ms becomes 86,399,999,000 us and passes; 86,400,000
    // ms, a full day, does not.
    l->recent = st.exists && st.last_write_us != 0 && now_ms >= file_ms &&
                (now_ms - file_ms) * 1000 <= HUB_REPORT_CRASH_MAX_AGE_US;
}

void hub_report_open(HubBackend *b, i32 project_index, const char *crash_path) {
    HubReportState *r = &b->report;
    if (r->state == HUB_REPORT_SENDING) return;
    // The old probe's output buffer lies in this arena, so the probe ends before the reset.
    hub__probe_stop(r);
    arena_reset(r->arena);
    Allocator a = allocator_arena(r->arena);
    r->state = HUB_REPORT_OPEN;
    r->project_index = hub__project_valid(b, project_index) ? project_index : -1;
    r->display_id[0] = 0;
    r->id_copied = 0;
    bool given = crash_path && crash_path[0];
    r->crash_path = given ? cstr_dup(a, crash_path, (u32)strlen(crash_path)) : nullptr;
    r->crash_attached = given;
    if (!given && b->data_root[0]) {
        HubCrashLook look = {};
        format_buf(look.path, sizeof look.path, "%/crashes/last.jxcrash", b->data_root);
        r->look = hub_file_work_start(hub__crash_look_run, &look, sizeof look);
    }
    hub_report_cli_probe(r, r->arena);
}

// The opening's look has landed: a recent record is attached.
static void hub__report_looked(HubReportState *r) {
    const HubCrashLook *l = (const HubCrashLook *)hub_file_work_bytes(r->look);
    if (l->recent && !r->crash_attached) {
        // l->path lies in the work's own bytes, so the text is copied before the release below.
        r->crash_path = cstr_dup(allocator_arena(r->arena), l->path, (u32)strlen(l->path));
        r->crash_attached = 1;
    }
    hub_file_work_release(r->look);
    r->look = nullptr;
}

// An index out of range becomes -1, a report without a project. A change during a send does not
// reach that report, whose project texts hub_report_send has already copied.
void hub_report_set_project(HubBackend *b, i32 project_index) {
    b->report.project_index = hub__project_valid(b, project_index) ? project_index : -1;
}

void hub_report_close(HubBackend *b) {
    HubReportState *r = &b->report;
    if (r->state == HUB_REPORT_SENDING) return;
    hub__probe_stop(r);
    r->state = HUB_REPORT_CLOSED;
}

void hub_report_copy_id(HubBackend *b) {
    HubReportState *r = &b->report;
    if (r->display_id[0] && os_clipboard_set(r->display_id, (u32)strlen(r->display_id))) r->id_copied = 1;
}

static bool hub__trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Works on a window that shrinks from both ends; blanks inside it count. Two spaces, "it crashed",
// a space and a line end make length 14, start 2 and end 12, so 10 is left and the text passes.
// With nothing but blanks, start meets end and 0 is left.
b32 hub_report_text_ok(const char *text, u32 length) {
    if (!text) return 0;
    u32 start = 0, end = length;
    while (start < end && hub__trimmed(text[start])) start++;
    while (end > start && hub__trimmed(text[end - 1])) end--;
    return end - start >= HUB_REPORT_MIN_TEXT;
}

// ---- the version probe ----

// The probe's tool looked for by the file thread before it starts there.
struct HubToolLook {
    char tool[1024];
    b32 found;
};

static void hub__tool_look_run(void *bytes) {
    HubToolLook *l = (HubToolLook *)bytes;
    l->found = os_file_exists(l->tool);
}

void hub_report_cli_probe(HubReportState *r, Arena *arena) {
    r->cli_version[0] = 0;
    r->probe_running = 0;
    char folder[1024];
    ScratchArena s;
    const char *tool = nullptr;
    // TOLVAR_HOME wins over the known folder. With neither, probe_running stays 0 and the version
    // stays empty.
    if (os_env_get("TOLVAR_HOME", folder, sizeof folder)) tool = format_string(s.alloc(), "%/bin/tolvar", folder).value;
    else if (os_known_dir(2, folder, sizeof folder)) tool = format_string(s.alloc(), "%/tolvar/bin/tolvar", folder).value;
    // A path with a double quote cannot stand quoted on the command line.
    if (!tool || strchr(tool, '"')) return;
    r->probe_output = (char *)alloc_bytes(allocator_arena(arena), HUB_REPORT_PROBE_OUTPUT, 16, 1);
    r->probe_len = 0;
    r->probe_output[0] = 0;
    HubToolLook look = {};
    cstr_copy(look.tool, tool, sizeof look.tool);
    r->probe = {};
    r->probe_look = hub_file_work_start(hub__tool_look_run, &look, sizeof look);
    // Set for the whole probe, from this look through the start to the tool's exit;
    // hub_report_poll ticks the probe only while it is set.
    r->probe_running = r->probe_look != nullptr;
    // The limit of 5000 ms counts from here, so the look and the start use up part of it.
    r->probe_start_ns = os_now_ns();
}

// The tool was looked for: it starts on the file thread when it is there.
static void hub__probe_looked(HubReportState *r) {
    const HubToolLook *l = (const HubToolLook *)hub_file_work_bytes(r->probe_look);
    if (l->found) {
        ScratchArena s;
        OsProcessDesc desc = {};
        desc.command_line = format_string(s.alloc(), "\"%\" --version --json", l->tool).value;
        desc.capture = 1;
        r->probe_start = hub_program_start(&desc);
    }
    hub_file_work_release(r->probe_look);
    r->probe_look = nullptr;
    r->probe_running = r->probe_start != nullptr;
}

// Appends what the pipe holds now to what earlier ticks read, so it can be called repeatedly. At
// most 511 of the 512 bytes are filled; the last one is left for the terminator that the search in
// hub__probe_version relies on.
void hub_report_cli_read(HubReportState *r) {
    if (!r->probe_output || !r->probe.output_read) return;
    while (r->probe_len < HUB_REPORT_PROBE_OUTPUT - 1) {
        u32 n = os_pipe_read(r->probe.output_read, r->probe_output + r->probe_len,
                             HUB_REPORT_PROBE_OUTPUT - 1 - r->probe_len);
        if (n == 0) break;
        r->probe_len += n;
    }
    r->probe_output[r->probe_len] = 0;
}

// Searches for the marker as plain text, so key and value must stand without blanks between them.
// From {"version":"1.4.2"} it skips the 11 characters of the marker and copies five, up to the
// closing quote. At most 31 characters are kept; without the marker cli_version stays empty.
static void hub__probe_version(HubReportState *r) {
    const char *marker = "\"version\":\"";
    const char *at = cstr_find(r->probe_output, marker);
    if (!at) return;
    at += strlen(marker);
    u32 len = 0;
    while (at[len] && at[len] != '"' && len < sizeof r->cli_version - 1) len++;
    cstr_copy_n(r->cli_version, sizeof r->cli_version, at, len);
}

// Moves the probe through look, start and run; a finished stage falls through to the next in the
// same call. All three are held to the one time limit.
static void hub__probe_tick(HubReportState *r) {
    if (r->probe_look) {
        if (!hub_file_work_done(r->probe_look)) {
            if (hub_elapsed_at_least(r->probe_start_ns, HUB_REPORT_PROBE_LIMIT_MS)) hub__probe_stop(r);
            return;
        }
        hub__probe_looked(r);
        if (!r->probe_running) return;
    }
    if (r->probe_start) {
        if (!hub_file_work_done(r->probe_start)) {
            if (hub_elapsed_at_least(r->probe_start_ns, HUB_REPORT_PROBE_LIMIT_MS)) hub__probe_stop(r);
            return;
        }
        r->probe = hub_program_started(r->probe_start);
        r->probe_start = nullptr;
        if (!r->probe.pid) {
            r->probe_running = 0;
            return;
        }
    }
    hub_report_cli_read(r);
    i32 code = -1;
    if (os_process_poll(&r->probe, &code) == 1) {
        if (!hub_elapsed_at_least(r->probe_start_ns, HUB_REPORT_PROBE_LIMIT_MS)) return;
        os_process_kill(&r->probe);
        r->probe_running = 0;
        return;
    }
    // The tool may have written between the read above and its exit; the rest is fetched before
    // the process is closed.
    hub_report_cli_read(r);
    os_process_close(&r->probe);
    r->probe_running = 0;
    if (code == 0) hub__probe_version(r);
}

// ---- sending ----

// The account id the hub was given (16 hexadecimal digits), else 0.
static u64 hub__account_id() {
    char text[32];
    u32 len = os_env_get("JX_ACCOUNT_ID", text, sizeof text);
    // Sixteen digits of 4 bits fill the u64 exactly, so the shifts below never push a digit out.
    if (len != 16) return 0;
    u64 v = 0;
    for (u32 i = 0; i < len; i++) {
        char c = text[i];
        // 16 marks a character that is no hexadecimal digit. The text 00000000000000fF gives 15 *
        // 16 + 15 = 255.
        u32 d = c >= '0' && c <= '9' ? (u32)(c - '0') : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? (u32)(c - 'A' + 10) : 16;
        if (d == 16) return 0;
        v = v << 4 | d;
    }
    return v;
}

// The log folders of a project: "<Local AppData>/<name>/logs" when the
// project file names it, then "<project-file folder>/logs".
static u32 hub__log_folders(const char *config_dir, Allocator a, const char **out) {
    u32 n = 0;
    char name[128] = {};
    OsFileData file = hub_projects_file_read(hub_projects_file_path(config_dir, a), a);
    HubProjectFileLines lines;
    if (file.ok && hub_project_file_split_lines(String{(const char *)file.data, file.size}, 0, a, &lines))
        hub_project_file_get(&lines, false, "name", name, sizeof name);
    char local[512];
    if (name[0] && os_known_dir(2, local, sizeof local)) out[n++] = format_string(a, "%/%/logs", local, name).value;
    // This folder is added in either case, so the count is 1 or 2 and the caller's array needs
    // room for two.
    out[n++] = format_string(a, "%/logs", config_dir).value;
    return n;
}

// A report on a thread of its own: the project's log folders looked for,
// the attachments read, the bundle written and sent. Its texts live in the
// report's arena, which is not reset while it is sent.
struct HubReportSend {
    ReportRequest request;
    const char *config_dir; // null: no project
    u32 outcome;
    char display_id[16];
};

static void hub__report_send_run(void *bytes) {
    HubReportSend *send = (HubReportSend *)bytes;
    ScratchArena scratch;
    // request.log_folders points at this array and its texts lie in scratch, so both are good only
    // until this function returns; hub_report_poll reads just the outcome and the id.
    const char *folders[2];
    if (send->config_dir) {
        send->request.log_folders = folders;
        send->request.log_folder_count = hub__log_folders(send->config_dir, scratch.alloc(), folders);
    }
    Report *report = report_create(&send->request);
    u32 outcome = REPORT_FAILED;
    while (report && (outcome = report_poll(report)) == REPORT_BUSY) os_sleep_precise(10000);
    send->outcome = outcome;
    if (report) cstr_copy(send->display_id, report_display_id(report), sizeof send->display_id);
    report_free(report);
}

static const char *hub__arena_text(Allocator a, const char *text) {
    return text ? cstr_dup(a, text, (u32)strlen(text)) : nullptr;
}

void hub_report_send(HubBackend *b, const char *text, u32 length, HubReportDisplay display) {
    HubReportState *r = &b->report;
    if (r->state != HUB_REPORT_OPEN || r->sending || !hub_report_text_ok(text, length)) return;
    Allocator a = allocator_arena(r->arena);
    // Scratch holds what is used up in this call; what the sending thread reads goes into the
    // report's arena.
    ScratchArena s(&a);
    Allocator sa = s.alloc();
    bool token = strlen(b->access_token) == REPORT_TOKEN_LENGTH;
    const HubProjectEntry *e = hub__project_valid(b, r->project_index) ? &b->projects[r->project_index] : nullptr;

    GpuDeviceInfo gpu = {};
    if (gpu_is_initialized()) gpu_device_info(&gpu);
    DiagnosticsBuildInfo build = {};
    build.build_kind = DIAG_BUILD_PUBLISH;
    build.license = token ? hub__account_id() : 0;
    build.session = b->telemetry ? telemetry_session_id(b->telemetry) : 0;
    build.machine = machine_id_hash();
    DiagnosticsAppInfo app = {};
    app.app_kind = DIAG_APP_STUDIO;
    app.app_version = HUB_APP_VERSION;
    app.engine_version = e && e->engine_version[0] ? e->engine_version : build_origin();
    app.cli_version = r->cli_version;
    app.gpu_vendor = gpu.vendor;
    app.gpu_name = gpu.adapter;
    app.gpu_driver = gpu.driver;
    app.project_hash = e ? e->project_id_hash : 0;
    String context = crash_context_write(&build, &app, sa);
    // Formatted into the report's arena, since the context itself is in scratch. A 1920 by 1080
    // display at 150 adds the lines "display 1920x1080" and "dpr_x100 150".
    String header = format_string(a, "%display %x%\ndpr_x100 %\n", context, display.width, display.height,
                                  display.dpr_x100);

    HubReportSend send = {};
    ReportRequest *request = &send.request;
    request->description = cstr_dup(a, text, length);
    request->source = "studio";
    request->header_text_1 = header.value;
    if (e && !e->no_project_file) {
        send.config_dir = hub__arena_text(a, hub_projects_config_dir(e));
        request->project_config_path = hub__arena_text(a, hub_projects_file_path(send.config_dir, sa));
    }
    request->crash_record_path = r->crash_attached ? r->crash_path : nullptr;
    request->access_token = token ? hub__arena_text(a, b->access_token) : nullptr;
    request->data_folder = b->data_root[0] ? hub__arena_text(a, b->data_root) : nullptr;
    r->sending = hub_file_work_start_apart(hub__report_send_run, &send, sizeof send, "report-send");
    // The state is still HUB_REPORT_OPEN here, so the same text can be sent again.
    if (!r->sending) {
        hub_status_error(b, "Couldn't save the report");
        return;
    }
    r->state = HUB_REPORT_SENDING;
}

void hub_report_poll(HubBackend *b) {
    HubReportState *r = &b->report;
    if (r->look && hub_file_work_done(r->look)) hub__report_looked(r);
    if (r->probe_running) hub__probe_tick(r);
    if (r->state != HUB_REPORT_SENDING || !r->sending || !hub_file_work_done(r->sending)) return;
    const HubReportSend *send = (const HubReportSend *)hub_file_work_bytes(r->sending);
    u32 outcome = send->outcome;
    // Outcome and id are both taken out before the release, as they lie in the work's bytes.
    cstr_copy(r->display_id, send->display_id, sizeof r->display_id);
    hub_file_work_release(r->sending);
    r->sending = nullptr;
    if (outcome == REPORT_SENT) {
        r->state = HUB_REPORT_SENT;
    } else if (outcome == REPORT_SAVED) {
        r->state = HUB_REPORT_SAVED;
    } else {
        r->state = HUB_REPORT_OPEN;
        hub_status_error(b, "Couldn't save the report");
    }
}
