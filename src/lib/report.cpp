/*
 * Gathers a problem report, scrubs it, saves it as one bundle file and uploads that file when a
 * token was given. report_create copies the caller's texts and screenshot into the report's arena
 * and notes which files to attach without reading them. The caller then repeats report_poll until
 * it stops returning REPORT_BUSY; a call runs at most one step of reading, writing or uploading,
 * and the state field carries progress between calls. The bundle is on disk before an upload
 * starts, so a failed upload leaves it pending. The folder and upload helpers also serve the
 * report uploader.
 */
#include "lib/report.h"

#include "lib/crash_report.h"
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_read.h"

// Room for a screenshot and every attachment at their limits, the bundle
// built from them at its limit, and the texts: 64 MiB would not hold a
// large screenshot and its bundle together. Only address space is reserved.
static constexpr u64 REPORT_ARENA_RESERVE = JX_MIB(160);
static constexpr u64 REPORT_ARENA_COMMIT = JX_MIB(1);
static constexpr u32 REPORT_ROOT_SIZE = 1024;

// ---- shared with the uploader ----

void report_body_sha512_hex(const u8 *body, u32 length, char *digest) { crash_body_sha512_hex(body, length, digest); }

b32 report_dirs(const char *data_folder, Allocator a, char **pending, char **sent) {
    char root[REPORT_ROOT_SIZE];
    if (data_folder) {
        cstr_copy(root, data_folder, sizeof root);
    } else if (!os_data_root(root, sizeof root)) {
        return 0;
    }
    *pending = (char *)format_string(a, "%/reports/pending", (const char *)root).value;
    *sent = (char *)format_string(a, "%/reports/sent", (const char *)root).value;
    bool ok_pending = os_directory_create(*pending);
    bool ok_sent = os_directory_create(*sent);
    return ok_pending && ok_sent;
}

HttpRequest *report_upload_post(const char *url, const char *bearer, const u8 *body, u32 length, char *digest) {
    return diagnostics_upload_request(HTTP_POST, url, bearer, "application/octet-stream", body, length,
                                      REPORT_REQUEST_TIMEOUT_S, digest);
}

void report_move_sent(const char *bundle_path, const char *sent_folder, const char *file_name) {
    ScratchArena scratch;
    String target = format_string(scratch.alloc(), "%/%", sent_folder, file_name);
    os_delete_file(target.value);
    // A bundle that cannot be moved is deleted instead, because the uploader would otherwise find
    // it in the pending folder and send it again.
    if (!os_move_file(bundle_path, target.value)) os_delete_file(bundle_path);
    diagnostics_prune_oldest(sent_folder, REPORT_SENT_KEEP);
}

// ---- attachments ----

void report_attach_file(Report *report, const char *name, const char *path, u64 limit) {
    if (!report || !name || !path) return;
    FileStat st = os_file_stat(path);
    if (!st.exists || st.size == 0 || report->attachment_count >= REPORT_MAX_ATTACHMENTS) return;
    ReportAttachment *a = &report->attachments[report->attachment_count++];
    *a = {};
    a->name = cstr_dup(report->allocator, name, (u32)strlen(name));
    a->path = cstr_dup(report->allocator, path, (u32)strlen(path));
    // Keeps the end of the file: with a limit of 2097152, a file of 5000000 bytes gets length
    // 2097152 and skip 2902848. A file within the limit gets skip 0, which report__read_step takes
    // to mean that the text is whole.
    a->length = (u32)min_u64(st.size, limit);
    a->skip = st.size - a->length;
}

// Keeps a short list sorted by time while it walks the folders. The held paths point into the
// scratch arena, so it has to live until the files are attached.
void report_attach_logs(Report *report, const char *const *folders, u32 count) {
    if (!report || !folders) return;
    ScratchArena scratch;
    const char *held[REPORT_NEWEST_LOGS] = {};
    u64 held_time[REPORT_NEWEST_LOGS] = {};
    u32 held_count = 0;
    for (u32 f = 0; f < count; f++) {
        if (!folders[f] || !os_file_exists(folders[f])) continue;
        OsDirList list = os_list_files(folders[f], ".log", scratch.alloc());
        for (u32 i = 0; i < list.count; i++) {
            const char *name = diagnostics_file_name(list.paths[i]);
            if (strlen(name) < 8 || strncmp(name, "session_", 8) != 0) continue;
            u64 t = diagnostics_file_time_ms(list.paths[i]);
            if (held_count == REPORT_NEWEST_LOGS && t <= held_time[REPORT_NEWEST_LOGS - 1]) continue;
            // A full list gives up its last place: with held times 90, 70, 50 and a new 80, the 50
            // is overwritten, 70 moves down and 80 lands behind 90.
            u32 at = held_count < REPORT_NEWEST_LOGS ? held_count++ : REPORT_NEWEST_LOGS - 1;
            // Behind every held file of the same or a newer time.
            while (at > 0 && held_time[at - 1] < t) {
                held[at] = held[at - 1];
                held_time[at] = held_time[at - 1];
                at--;
            }
            held[at] = list.paths[i];
            held_time[at] = t;
        }
    }
    for (u32 i = 0; i < held_count; i++) {
        String name = format_string(scratch.alloc(), "log:%", diagnostics_file_name(held[i]));
        report_attach_file(report, name.value, held[i], REPORT_LOG_LIMIT);
    }
}

// ---- create ----

static void report__hex_id(const u8 bytes[16], char out[33]) { hex_encode_lower(bytes, 16, out); }

static char report__upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// Shows the first 8 of the id's 32 digits in upper case: an id starting with 3fa9c10b becomes
// TR-3FA9-C10B, 12 characters and the terminator.
static void report__display_id(const char id[33], char out[15]) {
    memcpy(out, "TR-", 3);
    for (u32 i = 0; i < 4; i++) out[3 + i] = report__upper(id[i]);
    out[7] = '-';
    for (u32 i = 0; i < 4; i++) out[8 + i] = report__upper(id[4 + i]);
    out[12] = 0;
}

// What the later steps need is copied into the report's arena, so the request may go once this
// returns. Fields not set here, such as the attachment counts, must come zeroed from alloc_struct.
Report *report_create(const ReportRequest *request) {
    if (!request || !request->description || !request->description[0]) return nullptr;
    Arena *arena = ARENA_CREATE(REPORT_ARENA_RESERVE, REPORT_ARENA_COMMIT);
    if (!arena) return nullptr;
    arena->commit_step = REPORT_ARENA_COMMIT;
    arena_set_name(arena, "report");
    arena_register(arena);
    Allocator a = allocator_arena(arena);
    Report *r = alloc_struct<Report>(a);
    r->arena = arena;
    r->allocator = a;

    u8 random[16];
    if (!os_random_bytes(random, sizeof random) ||
        !report_dirs(request->data_folder, a, &r->pending_folder, &r->sent_folder)) {
        // A finished, failed report instead of null lets the caller learn of the failure through
        // report_poll like any other.
        r->state = REPORT_FINISHED;
        r->result = REPORT_FAILED;
        return r;
    }
    report__hex_id(random, r->id);
    report__display_id(r->id, r->display_id);

    u32 dlen = (u32)strlen(request->description);
    r->description = cstr_dup(a, request->description, dlen);
    r->description_length = redact_home_paths(r->description, dlen);

    // Each % takes one argument, so the %% at the end is the two header texts side by side. They
    // must bring their own line breaks, as the next bundle line follows them directly. The
    // "license" line that report_bundle_account looks for has to come from them too.
    String header = format_string(a, "jxreport 1\nid %\ntime_ms %\nsource %\n%%", (const char *)r->id,
                                  os_unix_time_ms(), request->source ? request->source : "cli",
                                  request->header_text_1 ? request->header_text_1 : "",
                                  request->header_text_2 ? request->header_text_2 : "");
    r->header = (char *)header.value;
    r->header_length = redact_home_paths(r->header, header.len);

    if (request->project_config_path)
        report_attach_file(r, "project_config", request->project_config_path, REPORT_PROJECT_CONFIG_LIMIT);
    report_attach_logs(r, request->log_folders, request->log_folder_count);
    if (request->crash_record_path) report_attach_file(r, "crash", request->crash_record_path, REPORT_CRASH_LIMIT);
    // A screenshot that can never fit a bundle is left out now rather than copied.
    if (request->screenshot && request->screenshot_length &&
        (u64)request->screenshot_length + REPORT_ATTACHMENT_ALLOWANCE < REPORT_MAX_BUNDLE) {
        // The largest screenshot let through is 33554175 bytes. It can still be dropped later when
        // the other parts have filled the bundle.
        r->screenshot = (u8 *)alloc_bytes(a, request->screenshot_length, 16, 0);
        memcpy(r->screenshot, request->screenshot, request->screenshot_length);
        r->screenshot_length = request->screenshot_length;
    }
    r->bundle_path = (char *)format_string(a, "%/%.jxreport", (const char *)r->pending_folder, (const char *)r->id).value;
    // Without a token of exactly 64 characters upload_url stays null, and report__write_step ends
    // with the saved file.
    if (request->access_token && strlen(request->access_token) == REPORT_TOKEN_LENGTH) {
        char base[REPORT_ROOT_SIZE];
        const char *base_url = request->base_url;
        if (!base_url) {
            diagnostics_api_base(base, sizeof base);
            base_url = base;
        }
        r->upload_url = (char *)format_string(a, "%/v1/reports", base_url).value;
        r->bearer = (char *)format_string(a, "Bearer %", request->access_token).value;
    }
    r->state = REPORT_READING;
    return r;
}

const char *report_display_id(const Report *report) { return report ? report->display_id : ""; }

// The jobs are ended before the arena goes, because the read fills a buffer in it and the upload
// sends the bundle held there. The report itself lives in that arena too.
void report_free(Report *report) {
    if (!report) return;
    if (report->upload) {
        os_http_cancel(report->upload);
        os_http_release(report->upload);
        report->upload = nullptr;
    }
    if (report->read) os_read_release(report->read);
    report->read = nullptr;
    arena_destroy(report->arena);
}

// ---- the steps ----

static void report__read_step(Report *r) {
    ReportAttachment *a = &r->attachments[r->attachments_done];
    if (!r->read) {
        a->data = (u8 *)alloc_bytes(r->allocator, a->length, 16, 0);
        r->read = os_start_read_range(a->path, a->skip, a->length, a->data);
        if (!r->read) r->attachments_done++;
        return;
    }
    u32 state = os_read_poll(r->read);
    if (state == OS_READ_IN_FLIGHT) return;
    i32 got = os_read_transferred(r->read);
    os_read_release(r->read);
    r->read = nullptr;
    if (state == OS_READ_DONE && got > 0) {
        char *text = (char *)a->data;
        // A tail begins at an arbitrary byte, perhaps inside a path, so it gets its own scrub.
        // This test comes first: a crash record over 4194304 bytes is treated as a tail too.
        if (a->skip > 0) a->scrubbed_length = redact_home_paths_tail(text, (u32)got);
        else if (cstr_equal(a->name, "crash")) a->scrubbed_length = crash_record_scrub(text, (u32)got);
        else a->scrubbed_length = redact_home_paths(text, (u32)got);
    }
    r->attachments_done++;
}

struct BundleBuffer {
    Allocator allocator;
    u8 *data;
    u32 length;
    u32 capacity;
};

// Doubles the capacity until the bytes fit: with capacity 4096, length 4000 and n 5000, the need
// of 9000 gives 16384. A growth may move data.
static void bundle_put(BundleBuffer *b, const void *bytes, u32 n) {
    if (b->length + n > b->capacity) {
        u32 cap = b->capacity ? b->capacity : 4096;
        while (b->length + n > cap) cap *= 2;
        b->data = (u8 *)b->allocator.realloc(b->allocator.context, b->data, cap, 0);
        b->capacity = cap;
    }
    memcpy(b->data + b->length, bytes, n);
    b->length += n;
}

// The byte count lets a reader step over the content, which may itself hold line breaks or text
// that looks like a bundle line.
static void bundle_attach(BundleBuffer *b, const char *name, const void *bytes, u32 n) {
    char line[320];
    u32 len = format_buf(line, sizeof line, "attach % %\n", name, n);
    bundle_put(b, line, len);
    bundle_put(b, bytes, n);
    bundle_put(b, "\n", 1);
}

static bool bundle_fits(const BundleBuffer *b, u32 n) {
    return (u64)b->length + n + REPORT_ATTACHMENT_ALLOWANCE < REPORT_MAX_BUNDLE;
}

// The "\nid " line's 32 bytes of a crash attachment, or null.
static const char *report__crash_id(const ReportAttachment *a) {
    if (!cstr_equal(a->name, "crash") || a->scrubbed_length < 50) return nullptr;
    String text = {(const char *)a->data, a->scrubbed_length};
    i32 at = str_find(text, str("\nid "));
    if (at < 0 || (u32)at + 4 + 32 > text.len) return nullptr;
    return text.value + at + 4;
}

static void report__build_bundle(Report *r) {
    u64 estimate = (u64)r->description_length + 4096 + r->screenshot_length + r->header_length;
    for (u32 i = 0; i < r->attachment_count; i++) estimate += (u64)r->attachments[i].scrubbed_length + 256;
    BundleBuffer b = {r->allocator, nullptr, 0, 0};
    b.capacity = (u32)min_u64(estimate, REPORT_MAX_BUNDLE);
    b.data = (u8 *)alloc_bytes(r->allocator, b.capacity, 16, 0);

    bundle_put(&b, r->header, r->header_length);
    // Crash ids belong to the head, and a reader of the head stops at the first attach line, so
    // they need a pass of their own before any attachment.
    for (u32 i = 0; i < r->attachment_count; i++) {
        const char *id = report__crash_id(&r->attachments[i]);
        if (!id) continue;
        char line[48];
        u32 len = format_buf(line, sizeof line, "crash_id %\n", fmt_sized(id, 32));
        bundle_put(&b, line, len);
    }
    bundle_attach(&b, "description", r->description, r->description_length);
    for (u32 i = 0; i < r->attachment_count; i++) {
        const ReportAttachment *a = &r->attachments[i];
        // Each part is tested against what is already in, so one that is too large is dropped
        // while a smaller one after it may still fit. The screenshot comes last and gives way to
        // the logs and the crash record.
        if (a->scrubbed_length && bundle_fits(&b, a->scrubbed_length))
            bundle_attach(&b, a->name, a->data, a->scrubbed_length);
    }
    if (r->screenshot_length && bundle_fits(&b, r->screenshot_length))
        bundle_attach(&b, "screenshot.png", r->screenshot, r->screenshot_length);
    bundle_put(&b, "end\n", 4);
    r->bundle = b.data;
    r->bundle_length = b.length;
}

static void report__write_step(Report *r) {
    report__build_bundle(r);
    // Set before the save so that both early returns leave the report finished; only a started
    // upload takes it back.
    r->state = REPORT_FINISHED;
    if (!os_replace_file(r->bundle_path, r->bundle, r->bundle_length, OS_REPLACE_PRIVATE)) {
        LOG_WARN("lib", "report: could not save % to %", (const char *)r->display_id, (const char *)r->pending_folder);
        r->result = REPORT_FAILED;
        return;
    }
    r->result = REPORT_SAVED;
    if (!r->upload_url) return;
    r->upload = report_upload_post(r->upload_url, r->bearer, r->bundle, r->bundle_length, r->digest);
    if (r->upload) {
        r->state = REPORT_UPLOADING;
        r->result = REPORT_BUSY;
    }
}

static void report__upload_step(Report *r) {
    i32 status;
    if (!diagnostics_request_end(&r->upload, &status)) return;
    r->state = REPORT_FINISHED;
    if (status == 200 || status == 201) {
        char name[48];
        format_buf(name, sizeof name, "%.jxreport", (const char *)r->id);
        report_move_sent(r->bundle_path, r->sent_folder, name);
        r->result = REPORT_SENT;
    } else {
        r->result = REPORT_SAVED; // the uploader of a later start sends it
    }
}

// The change from reading to writing takes a poll of its own: with no attachments the first call
// only changes the state, the second saves the bundle, and an upload needs further calls.
u32 report_poll(Report *report) {
    if (!report) return REPORT_FAILED;
    switch (report->state) {
    case REPORT_READING:
        if (report->attachments_done < report->attachment_count) report__read_step(report);
        else report->state = REPORT_WRITING;
        break;
    case REPORT_WRITING: report__write_step(report); break;
    case REPORT_UPLOADING: report__upload_step(report); break;
    default: break;
    }
    return report->state == REPORT_FINISHED ? report->result : REPORT_BUSY;
}
