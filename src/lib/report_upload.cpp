// The report uploader: the bundles that stayed pending, one step a frame.
#include "lib/crash_report.h"
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/report.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_read.h"

static constexpr u64 REPORT_UPLOADER_RESERVE = JX_MIB(1);
static constexpr u64 REPORT_UPLOADER_COMMIT = JX_KIB(64);
// Bundles are read into an arena of their own because it is reset for each one, while the paths
// and the pending list last as long as the uploader. Its 64 MiB are twice REPORT_MAX_BUNDLE.
static constexpr u64 REPORT_READ_RESERVE = JX_MIB(64);
static constexpr u64 REPORT_READ_COMMIT = JX_MIB(1);

// Walks the head line by line and stops at the first attach line, since a license line inside
// attached text must not count. "license 00000000000000ff" is 24 characters long and gives 255; a
// license line of another length is passed over.
u64 report_bundle_account(const u8 *bundle, u32 length) {
    const char *text = (const char *)bundle;
    u32 pos = 0;
    while (length - pos >= 9) {
        const char *line = text + pos;
        const char *nl = (const char *)memchr(line, '\n', length - pos);
        u32 len = nl ? (u32)(nl - line) : length - pos;
        if (len >= 8 && memcmp(line, "attach ", 7) == 0) return 0;
        if (len == 24 && memcmp(line, "license ", 8) == 0) {
            u64 v = 0;
            for (u32 i = 8; i < 24; i++) {
                char c = line[i];
                u32 d = c >= '0' && c <= '9' ? (u32)(c - '0') : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10) : 0;
                v = v << 4 | d;
            }
            return v;
        }
        if (!nl) break;
        // Reached only when a line break was found inside the text, so pos never passes length and
        // the unsigned difference in the loop test cannot wrap.
        pos += len + 1;
    }
    return 0;
}

// A claim is as old as the time its name carries: a bundle's own
// modification time says nothing about when it was claimed.
static void report__restore_stale_claims(ReportUploader *u) {
    ScratchArena scratch;
    // No suffix filter here: a claimed bundle's name ends in its claim time, not in .jxreport.
    OsDirList list = os_list_files(u->pending_folder, nullptr, scratch.alloc());
    u64 now = os_unix_time_ms();
    for (u32 i = 0; i < list.count; i++) diagnostics_return_stale_claim(list.paths[i], now);
}

ReportUploader *report_uploader_create(const char *base_url, const char *access_token, u64 account_id,
                                       const char *data_folder) {
    if (!access_token || strlen(access_token) != REPORT_TOKEN_LENGTH) return nullptr;
    Arena *arena = diagnostics_uploader_arena(REPORT_UPLOADER_RESERVE, REPORT_UPLOADER_COMMIT, "report uploader");
    if (!arena) return nullptr;
    Allocator a = allocator_arena(arena);
    ReportUploader *u = alloc_struct<ReportUploader>(a);
    u->arena = arena;
    u->allocator = a;
    if (!report_dirs(data_folder, a, &u->pending_folder, &u->sent_folder)) {
        arena_destroy(arena);
        return nullptr;
    }
    u->read_arena = diagnostics_uploader_arena(REPORT_READ_RESERVE, REPORT_READ_COMMIT, nullptr);
    if (!u->read_arena) {
        arena_destroy(arena);
        return nullptr;
    }
    u->read_allocator = allocator_arena(u->read_arena);
    char base[1024];
    if (!base_url) {
        diagnostics_api_base(base, sizeof base);
        base_url = base;
    }
    u->upload_url = (char *)format_string(a, "%/v1/reports", base_url).value;
    u->bearer = (char *)format_string(a, "Bearer %", access_token).value;
    u->account_id = account_id;
    // Stale claims get their names back before the listing, or this run would miss them. The list
    // is made once; bundles saved later wait for the next uploader.
    report__restore_stale_claims(u);
    OsDirList list = os_list_files(u->pending_folder, ".jxreport", a);
    u->pending = list.paths;
    u->pending_count = list.count;
    u->state = REPORT_UPLOAD_PICK;
    return u;
}

static void report__claim_back(ReportUploader *u) {
    if (u->claimed_path) os_move_file(u->claimed_path, u->entry_path);
    u->claimed_path = nullptr;
}

// Transfers are stopped before the file is moved back and the arenas go. The uploader lives in its
// own arena, which therefore goes last.
void report_uploader_destroy(ReportUploader *u) {
    if (!u) return;
    diagnostics_uploader_stop(&u->upload, &u->read);
    report__claim_back(u);
    arena_destroy(u->read_arena);
    arena_destroy(u->arena);
}

static void report__pick(ReportUploader *u) {
    if (u->index >= u->pending_count) {
        u->state = REPORT_UPLOAD_STOPPED;
        return;
    }
    char *entry = u->pending[u->index];
    if (strlen(entry) <= 8 || !cstr_ends_with(entry, ".jxreport")) {
        u->index++;
        return;
    }
    // The rename is the lock between instances: the one whose move succeeds owns the bundle, and
    // another one fails here and goes on to its next entry. The time in the name, as in
    // a.jxreport.claim-1700000000000, lets a later start tell how old the claim is.
    String claim = format_string(u->allocator, "%.claim-%", (const char *)entry, os_unix_time_ms());
    if (!os_move_file(entry, claim.value)) {
        u->index++;
        return;
    }
    u->claimed_path = (char *)claim.value;
    u->entry_path = entry;
    // Drops the previous bundle's bytes, which is possible here because no read or upload is in
    // flight in the pick state.
    arena_reset(u->read_arena);
    u->read = os_start_read_file_v2(u->claimed_path, u->read_allocator);
    if (u->read) {
        u->state = REPORT_UPLOAD_READING;
        return;
    }
    report__claim_back(u);
    u->index++;
}

static void report__read(ReportUploader *u) {
    OsFileData data;
    if (!diagnostics_read_end(&u->read, &data)) return;
    // Set first so that each skip below goes on with the next entry; a started upload or a stop
    // overrides it.
    u->state = REPORT_UPLOAD_PICK;
    if (!data.ok) {
        report__claim_back(u);
        u->index++;
        return;
    }
    u64 account = data.size ? report_bundle_account(data.data, data.size) : 0;
    // Account 0 means that the bundle names no account, and it is sent with whichever token is in
    // use.
    if (!data.size || (account != 0 && account != u->account_id)) {
        // Another account's bundle waits for that account.
        report__claim_back(u);
        u->index++;
        return;
    }
    u->upload = report_upload_post(u->upload_url, u->bearer, data.data, data.size, u->digest);
    if (u->upload) {
        u->state = REPORT_UPLOAD_SENDING;
        return;
    }
    report__claim_back(u);
    u->state = REPORT_UPLOAD_STOPPED;
}

static void report__send(ReportUploader *u) {
    i32 status;
    if (!diagnostics_request_end(&u->upload, &status)) return;
    const char *name = diagnostics_file_name(u->entry_path);
    // The last three codes refuse the bundle itself, so it is not kept for another try: it leaves
    // the pending folder with .rejected added to its name.
    if (status == 200 || status == 201 || status == 400 || status == 409 || status == 413) {
        ScratchArena scratch;
        const char *target = name;
        if (status != 200 && status != 201) target = format_string(scratch.alloc(), "%.rejected", name).value;
        report_move_sent(u->claimed_path, u->sent_folder, target);
        // Cleared so that report_uploader_destroy does not try to move back a file that is gone.
        u->claimed_path = nullptr;
        u->index++;
        u->state = REPORT_UPLOAD_PICK;
        return;
    }
    // The service is away or failing: the rest waits for the next start.
    report__claim_back(u);
    u->state = REPORT_UPLOAD_STOPPED;
}

b32 report_uploader_pump(ReportUploader *u) {
    if (!u) return 0;
    switch (u->state) {
    case REPORT_UPLOAD_PICK: report__pick(u); break;
    case REPORT_UPLOAD_READING: report__read(u); break;
    case REPORT_UPLOAD_SENDING: report__send(u); break;
    default: break;
    }
    return u->state != REPORT_UPLOAD_STOPPED;
}
