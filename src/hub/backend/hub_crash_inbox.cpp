// The crash inbox: the frame's side (the seen list, matching records to
// projects, the notice) and the file thread's (looking at the folders,
// reading the records, saving the seen list), so a frame never waits on
// the data folder.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "engine/engine_host.h"
#include "lib/crash_report.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_read.h"

static const char *hub__crashes_path(HubBackend *b, Allocator a, const char *name) {
    return format_string(a, "%/crashes/%", b->data_root, name).value;
}

// ---- the seen list ----

i32 hub_crashes_seen_find(const char *list, u32 len, String id) {
    u32 at = 0;
    while (at < len) {
        u32 end = at;
        while (end < len && list[end] != '\n') end++;
        if (cstr_equal_n(list + at, end - at, id.value, id.len)) return (i32)at;
        at = end + 1;
    }
    return -1;
}

u32 hub_crashes_seen_remove(char *list, u32 len, u32 at) {
    u32 end = at;
    while (end < len && list[end] != '\n') end++;
    if (end < len) end++;
    memmove(list + at, list + end, len - end);
    return len - (end - at);
}

static void hub__seen_append(HubCrashNotice *c, String id) {
    if (id.len + 1 > HUB_CRASH_SEEN_SIZE || hub_crashes_seen_find(c->seen_list, c->seen_len, id) >= 0) return;
    while (c->seen_len + id.len + 1 > HUB_CRASH_SEEN_SIZE) c->seen_len = hub_crashes_seen_remove(c->seen_list, c->seen_len, 0);
    memcpy(c->seen_list + c->seen_len, id.value, id.len);
    c->seen_list[c->seen_len + id.len] = '\n';
    c->seen_len += id.len + 1;
}

// ---- the file thread's side: looks, scans and saves ----

// The seen list written as the marker, its time the one the list stands for.
struct CrashSave {
    char folder[512];
    char path[512];
    u64 time_ms;
    u32 len;
    char list[HUB_CRASH_SEEN_SIZE];
};

static void hub__save_run(void *bytes) {
    CrashSave *s = (CrashSave *)bytes;
    os_directory_create(s->folder);
    os_replace_file(s->path, s->list, s->len, 0);
    os_set_file_time(s->path, s->time_ms * 1000);
}

// The "sent" folder's last-write time (0: missing), which moves whenever
// the uploader files a record.
struct CrashLook {
    char folder[512];
    i64 time;
};

static void hub__look_run(void *bytes) {
    CrashLook *l = (CrashLook *)bytes;
    FileStat st = os_file_stat(l->folder);
    l->time = st.exists ? (i64)st.last_write_us : 0;
}

struct CrashFound {
    char path[512];
    u64 time_ms;
    u32 record_len;
    u8 record[HUB_CRASH_READ_SIZE];
};

// The records newer than the threshold in one or two folders, each read
// up to HUB_CRASH_READ_SIZE bytes. Records already announced while pending
// (on the seen list, outside a run's check) are struck off the list's copy
// and only their time kept.
struct CrashScan {
    char folders[2][512];
    u32 folder_count;
    u32 run_check_mode;
    u64 threshold_ms;
    u64 newest_skipped;
    u32 seen_len;
    char seen_list[HUB_CRASH_SEEN_SIZE];
    u32 count;
    CrashFound found[HUB_CRASH_MAX_CANDIDATES];
};

static String hub__record_id(String name) {
    return name.len > 8 ? String{name.value, name.len - 8} : name;
}

static u32 hub__read_record(const char *path, u8 *out) {
    i32 fd = os_file_open_read(path);
    if (fd < 0) return 0;
    u32 got = 0;
    while (got < HUB_CRASH_READ_SIZE) {
        i64 n = os_file_read(fd, out + got, HUB_CRASH_READ_SIZE - got);
        if (n <= 0) break;
        got += (u32)n;
    }
    os_file_close(fd);
    return got;
}

static void hub__scan_folder_run(CrashScan *s, const char *folder) {
    ScratchArena scratch;
    OsDirList list = os_list_files(folder, ".jxcrash", scratch.alloc());
    for (u32 i = 0; i < list.count && s->count < HUB_CRASH_MAX_CANDIDATES; i++) {
        FileStat st = os_file_stat(list.paths[i]);
        if (!st.exists || st.last_write_us < 1) continue;
        u64 time_ms = st.last_write_us / 1000;
        if (time_ms <= s->threshold_ms) continue;
        if (!s->run_check_mode) {
            String id = hub__record_id(str_file_name(str(list.paths[i])));
            i32 at = hub_crashes_seen_find(s->seen_list, s->seen_len, id);
            if (at >= 0) {
                // Announced while it was pending.
                s->seen_len = hub_crashes_seen_remove(s->seen_list, s->seen_len, (u32)at);
                if (time_ms > s->newest_skipped) s->newest_skipped = time_ms;
                continue;
            }
        }
        CrashFound *f = &s->found[s->count++];
        cstr_copy(f->path, list.paths[i], sizeof f->path);
        f->time_ms = time_ms;
        f->record_len = hub__read_record(list.paths[i], f->record);
    }
}

static void hub__scan_run(void *bytes) {
    CrashScan *s = (CrashScan *)bytes;
    for (u32 i = 0; i < s->folder_count; i++) hub__scan_folder_run(s, s->folders[i]);
}

// ---- the seen list's saves ----

static void hub__start_save(HubBackend *b) {
    HubCrashNotice *c = &b->crash;
    c->save_wanted = 0;
    CrashSave *s = (CrashSave *)os_mem_alloc(sizeof(CrashSave));
    if (!s) return;
    format_buf(s->folder, sizeof s->folder, "%/crashes", b->data_root);
    format_buf(s->path, sizeof s->path, "%/crashes/studio_seen", b->data_root);
    s->time_ms = c->seen_time_ms;
    s->len = c->seen_len;
    memcpy(s->list, c->seen_list, c->seen_len);
    c->save_work = hub_file_work_start(hub__save_run, s, sizeof *s);
    os_mem_free(s, sizeof *s);
}

void hub_crashes_seen_save(HubBackend *b, u64 time_ms) {
    HubCrashNotice *c = &b->crash;
    c->seen_time_ms = time_ms;
    // One save at a time, in order: a save asked for while one is under
    // way follows it with the list as it stands then.
    if (c->save_work && !hub_file_work_done(c->save_work)) {
        c->save_wanted = 1;
        return;
    }
    hub_file_work_release(c->save_work);
    c->save_work = nullptr;
    hub__start_save(b);
}

static void hub__save_step(HubBackend *b) {
    HubCrashNotice *c = &b->crash;
    if (!c->save_work || !hub_file_work_done(c->save_work)) return;
    hub_file_work_release(c->save_work);
    c->save_work = nullptr;
    if (c->save_wanted) hub__start_save(b);
}

bool hub_crashes_file_work_pending(const HubBackend *b) {
    const HubCrashNotice *c = &b->crash;
    return c->save_work || c->save_wanted || c->looking || c->scan_work;
}

// The engine host's note of a run that stopped on its own: the reason,
// then the run's log. Taken once: the file goes as it is read.
static void hub__take_stop_note(HubBackend *b) {
    char dir[512];
    if (!os_app_data_dir(nullptr, dir, sizeof dir)) return;
    ScratchArena s;
    const char *path = format_string(s.alloc(), "%/%", (const char *)dir, ENGINE_STOP_NOTE_NAME).value;
    // Only a note the engine left: what another program put at the name (a
    // link, whose target's lines would show on the card and be opened as
    // the log; a FIFO, which would hold the start) is left where it is.
    if (os_file_attributes(path) == OS_FILE_ATTRIBUTES_MISSING) return;
    OsFileMap map = {};
    if (!os_file_map_no_link(path, &map)) {
        LOG_WARN("hub", "the stop note % is not a file the engine wrote; ignored", path);
        return;
    }
    String text = {(const char *)map.data, (u32)min_u64(map.size, HUB_CRASH_READ_SIZE)};
    u32 reason_end = 0;
    while (reason_end < text.len && text.value[reason_end] != '\n') reason_end++;
    u32 log_start = min_u32(reason_end + 1, text.len), log_end = log_start;
    while (log_end < text.len && text.value[log_end] != '\n') log_end++;
    HubCrashNotice *c = &b->crash;
    arena_reset(c->notice_arena);
    Allocator a = allocator_arena(c->notice_arena);
    c->title = cstr_dup(a, text.value, reason_end);
    c->path = cstr_dup(a, text.value + log_start, log_end - log_start);
    os_file_unmap(&map);
    os_delete_file(path);
    c->kind = HUB_CRASH_KIND_STOPPED;
    c->project_index = -1;
    c->count = 1;
    c->showing = 1;
    LOG_INFO("hub", "the last run stopped on its own: %", (const char *)c->title);
}

void hub_crashes_init(HubBackend *b) {
    HubCrashNotice *c = &b->crash;
    c->project_index = -1;
    c->sent_folder_time = -1;
    hub__take_stop_note(b);
    if (!b->data_root[0]) return;
    // A crash whose record the data folder did not take in time left it in
    // the runtime folder: it joins the pending records, to be shown and sent.
    {
        ScratchArena s;
        crash_records_take_kept(hub__crashes_path(b, s.alloc(), "pending"));
    }
    c->seen_list = (char *)alloc_bytes(b->allocator, HUB_CRASH_SEEN_SIZE, 16, 0);
    c->seen_len = 0;
    ScratchArena s;
    const char *marker = hub__crashes_path(b, s.alloc(), "studio_seen");
    FileStat st = os_file_stat(marker);
    if (st.exists && st.last_write_us > 0) {
        c->seen_time_ms = st.last_write_us / 1000;
        c->seen_read = os_start_read_range(marker, 0, HUB_CRASH_SEEN_SIZE, c->seen_list);
    } else {
        hub_crashes_seen_save(b, os_unix_time_ms());
    }
    c->seen_loaded = c->seen_read == nullptr;
}

// Keeps the whole lines of what the marker read gave.
static bool hub__seen_load_step(HubCrashNotice *c) {
    u32 state = os_read_poll(c->seen_read);
    if (state == OS_READ_IN_FLIGHT) return false;
    i32 n = state == OS_READ_DONE ? os_read_transferred(c->seen_read) : 0;
    os_read_release(c->seen_read);
    c->seen_read = nullptr;
    c->seen_len = 0;
    for (i32 i = n - 1; i >= 0; i--) {
        if (c->seen_list[i] != '\n') continue;
        c->seen_len = (u32)i + 1;
        break;
    }
    c->seen_loaded = 1;
    return true;
}

// ---- scanning ----

void hub_crashes_scan(HubBackend *b, bool run_check) {
    HubCrashNotice *c = &b->crash;
    arena_reset(c->scan_arena);
    Allocator a = allocator_arena(c->scan_arena);
    c->candidate_paths = alloc_array<char *>(a, HUB_CRASH_MAX_CANDIDATES);
    c->candidate_times = alloc_array<u64>(a, HUB_CRASH_MAX_CANDIDATES);
    c->candidate_count = 0;
    c->examined = 0;
    c->best_kind = HUB_CRASH_KIND_OTHER;
    c->best_project = -1;
    c->best_title = nullptr;
    c->best_path = nullptr;
    c->best_time = 0;
    c->newest_skipped = 0;
    c->run_check_mode = run_check;
    c->threshold_ms = run_check ? b->projects[c->run_check_project].start_time_ms : c->seen_time_ms;
    c->scanning = 1;
    CrashScan *s = (CrashScan *)os_mem_alloc(sizeof(CrashScan));
    if (!s) return;
    format_buf(s->folders[0], sizeof s->folders[0], "%/crashes/sent", b->data_root);
    s->folder_count = 1;
    if (run_check) format_buf(s->folders[s->folder_count++], sizeof s->folders[0], "%/crashes/pending", b->data_root);
    s->run_check_mode = run_check;
    s->threshold_ms = c->threshold_ms;
    s->seen_len = c->seen_len;
    memcpy(s->seen_list, c->seen_list, c->seen_len);
    hub_file_work_release(c->scan_work);
    c->scan_work = hub_file_work_start(hub__scan_run, s, sizeof *s);
    os_mem_free(s, sizeof *s);
}

// What the file thread found: the seen list as the scan left it, then
// every record matched against the projects.
static void hub__scan_finish(HubBackend *b) {
    HubCrashNotice *c = &b->crash;
    CrashScan *s = (CrashScan *)hub_file_work_bytes(c->scan_work);
    Allocator a = allocator_arena(c->scan_arena);
    if (!c->run_check_mode) {
        memcpy(c->seen_list, s->seen_list, s->seen_len);
        c->seen_len = s->seen_len;
    }
    c->newest_skipped = s->newest_skipped;
    for (u32 i = 0; i < s->count; i++) {
        c->candidate_paths[i] = cstr_dup(a, s->found[i].path, (u32)strlen(s->found[i].path));
        c->candidate_times[i] = s->found[i].time_ms;
    }
    c->candidate_count = s->count;
    for (u32 i = 0; i < s->count; i++)
        if (s->found[i].record_len)
            hub_crashes_match(b, i, String{(const char *)s->found[i].record, s->found[i].record_len});
    hub_file_work_release(c->scan_work);
    c->scan_work = nullptr;
    hub_crashes_notice_update(b);
}

String hub_crashes_find_value(String record, const char *key) {
    ScratchArena s;
    String needle = format_string(s.alloc(), "\n% ", key);
    i32 at = str_find(record, needle);
    if (at < 0) return String{"", 0};
    u32 start = (u32)at + needle.len, end = start;
    while (end < record.len && record.value[end] != '\n' && record.value[end] != '\r') end++;
    return String{record.value + start, end - start};
}

// The project whose id hash the record names; -1 for none.
static i32 hub__record_project(HubBackend *b, String record) {
    String hex = hub_crashes_find_value(record, "project_hash");
    if (hex.len == 0 || hex.len > 16) return -1;
    u64 hash = 0;
    for (u32 i = 0; i < hex.len; i++) {
        char ch = hex.value[i];
        u32 digit = ch >= '0' && ch <= '9' ? (u32)(ch - '0') : ch >= 'a' && ch <= 'f' ? (u32)(ch - 'a' + 10) : 16;
        if (digit == 16) return -1;
        hash = hash << 4 | digit;
    }
    if (hash == 0) return -1;
    for (u32 i = 0; i < b->project_count; i++)
        if (b->projects[i].project_id_hash == hash) return (i32)i;
    return -1;
}

static i32 hub__record_kind(String record) {
    String kind = hub_crashes_find_value(record, "app_kind");
    if (str_equal(kind, str("studio"))) return HUB_CRASH_KIND_STUDIO;
    if (str_starts_with(kind, str("game_"))) return HUB_CRASH_KIND_GAME;
    return HUB_CRASH_KIND_OTHER;
}

// The game's title, else the crashed executable's file name.
static String hub__record_title(String record) {
    String title = hub_crashes_find_value(record, "game_title");
    if (title.len) return title;
    String exe = hub_crashes_find_value(record, "exe");
    u32 start = exe.len;
    while (start > 0 && exe.value[start - 1] != '/' && exe.value[start - 1] != '\\') start--;
    return String{exe.value + start, exe.len - start};
}

void hub_crashes_match(HubBackend *b, u32 candidate, String record) {
    HubCrashNotice *c = &b->crash;
    i32 project = hub__record_project(b, record);
    if (c->run_check_mode && project != c->run_check_project) return;
    i32 kind = hub__record_kind(record);
    c->examined++;
    u64 time_ms = c->candidate_times[candidate];
    if (time_ms < c->best_time) return;
    c->best_time = time_ms;
    c->best_kind = kind;
    c->best_project = project;
    c->best_path = c->candidate_paths[candidate];
    String title = hub__record_title(record);
    c->best_title = cstr_dup(allocator_arena(c->scan_arena), title.value, title.len);
}

// ---- the notice ----

static char *hub__notice_text(Arena *arena, const char *text) {
    if (!text) text = "";
    return cstr_dup(allocator_arena(arena), text, (u32)strlen(text));
}

void hub_crashes_notice_raise(HubBackend *b, u32 count) {
    HubCrashNotice *c = &b->crash;
    if (!c->showing) c->count = 0;
    c->count += count;
    c->kind = c->best_kind;
    c->project_index = c->best_project;
    arena_reset(c->notice_arena);
    c->title = hub__notice_text(c->notice_arena, c->best_title);
    c->path = hub__notice_text(c->notice_arena, c->best_path);
    c->showing = 1;
    hub_crashes_seen_save(b, os_unix_time_ms());
}

void hub_crashes_notice_update(HubBackend *b) {
    HubCrashNotice *c = &b->crash;
    c->scanning = 0;
    if (!c->run_check_mode) {
        if (c->examined) hub_crashes_notice_raise(b, c->examined);
        else if (c->newest_skipped > c->seen_time_ms) hub_crashes_seen_save(b, c->newest_skipped);
        return;
    }
    if (!c->examined) {
        if (c->run_check_project < 0 || (u32)c->run_check_project >= b->project_count) return;
        ScratchArena s;
        hub_status_error(b, format_string(s.alloc(), "% exited with code %", b->projects[c->run_check_project].name,
                                          c->run_check_exit_code)
                                .value);
        return;
    }
    // The normal scan announces records the uploader has already filed.
    if (c->best_time <= c->seen_time_ms || cstr_contains(c->best_path, "/crashes/sent/")) return;
    hub__seen_append(c, hub__record_id(str_file_name(str(c->best_path))));
    hub_crashes_notice_raise(b, 1);
    // The card says the report was sent: the start's first upload run is
    // over by now, so another one sends this record while the card shows.
    engine_crash_upload_start();
}

void hub_crash_notice_dismiss(HubBackend *b) { b->crash.showing = 0; }

// ---- the frame step ----

void hub_crashes_tick(HubBackend *b) {
    HubCrashNotice *c = &b->crash;
    if (!b->data_root[0] || !c->seen_list) return;
    if (!c->seen_loaded && !hub__seen_load_step(c)) return;
    hub__save_step(b);
    if (c->scanning) {
        if (!c->scan_work) c->scanning = 0; // no memory for the scan: the next look tries again
        else if (hub_file_work_done(c->scan_work)) hub__scan_finish(b);
        return;
    }
    if (c->run_check_requested) {
        c->run_check_requested = 0;
        if (c->run_check_project >= 0 && (u32)c->run_check_project < b->project_count) hub_crashes_scan(b, true);
        return;
    }
    if (c->looking) {
        if (!hub_file_work_done(c->look_work)) return;
        c->looking = 0;
        i64 time = ((CrashLook *)hub_file_work_bytes(c->look_work))->time;
        if (time == c->sent_folder_time) return;
        c->sent_folder_time = time;
        hub_crashes_scan(b, false);
        return;
    }
    if (c->last_look_ns && !hub_elapsed_at_least(c->last_look_ns, HUB_CRASH_LOOK_MS)) return;
    c->last_look_ns = os_now_ns();
    // One look, handed to the file thread again each time.
    if (c->look_work) {
        hub_file_work_again(c->look_work);
    } else {
        CrashLook look = {};
        format_buf(look.folder, sizeof look.folder, "%/crashes/sent", b->data_root);
        c->look_work = hub_file_look_start(hub__look_run, &look, sizeof look);
    }
    c->looking = c->look_work != nullptr;
}
