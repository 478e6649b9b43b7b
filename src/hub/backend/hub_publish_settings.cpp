// The Publish page's seven settings, read from the project file and written
// back through the line editor so the rest of the file keeps its bytes, and
// the build tool's signing query.
#include "hub/backend/hub_backend.h"
#include "lib/json_parser.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"

// ---- reading ----

bool hub_publish_form_read(String text, HubPublishSettings *out) {
    // Cleared before the split, so a text that cannot be split leaves every setting empty rather
    // than holding what the caller had there.
    memset(out, 0, sizeof *out);
    ScratchArena scratch;
    HubProjectFileLines lines;
    if (!hub_project_file_split_lines(text, 0, scratch.alloc(), &lines)) return false;
    hub_project_file_get(&lines, true, "product_name", out->product_name, sizeof out->product_name);
    hub_project_file_get(&lines, true, "version", out->version, sizeof out->version);
    hub_project_file_get(&lines, true, "icon", out->icon, sizeof out->icon);
    hub_project_file_get(&lines, false, "macos_bundle_id", out->bundle_id, sizeof out->bundle_id);
    // One field stands for two keys, and the macOS one wins. A file with macos_bundle_id "com.a.b"
    // and ios_bundle_id "com.a.c" reads as "com.a.b"; the iOS key is asked for only when the macOS
    // one gave nothing.
    if (!out->bundle_id[0]) hub_project_file_get(&lines, false, "ios_bundle_id", out->bundle_id, sizeof out->bundle_id);
    hub_project_file_get(&lines, false, "macos_signing_identity", out->macos_signing_identity,
                         sizeof out->macos_signing_identity);
    hub_project_file_get(&lines, false, "macos_notary_profile", out->macos_notary_profile,
                         sizeof out->macos_notary_profile);
    hub_project_file_get(&lines, false, "ios_team_id", out->ios_team_id, sizeof out->ios_team_id);
    return true;
}

bool hub_publish_file_settings_read(const char *project_file, HubPublishSettings *out, char *name, u32 name_size) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    OsFileData file = hub_projects_file_read(project_file, a);
    String text = {(const char *)file.data, file.size};
    // Emptied before anything can fail, so a failed read leaves no old name behind. With name_size
    // 0 the pointer may be null and is not touched.
    if (name_size) name[0] = 0;
    if (!file.ok || !hub_publish_form_read(text, out)) {
        // A file that was not read never reaches hub_publish_form_read, so `out` has to be cleared
        // here for that case.
        memset(out, 0, sizeof *out);
        LOG_ERROR("backend", "hub publish: could not read %", project_file);
        return false;
    }
    HubProjectFileLines lines;
    // The lines are split again because hub_publish_form_read keeps its own to itself. The name is
    // optional: when it cannot be had, the settings still count as read.
    if (name_size && hub_project_file_split_lines(text, 0, a, &lines))
        hub_project_file_get(&lines, false, "name", name, name_size);
    return true;
}

bool hub_publish_settings_read(const HubProjectEntry *e, HubPublishSettings *out) {
    ScratchArena scratch;
    const char *path = hub_projects_file_path(hub_projects_config_dir(e), scratch.alloc());
    return hub_publish_file_settings_read(path, out, nullptr, 0);
}

// ---- editing ----

// A value the line editor can write and read back: no control byte, never
// both quote characters.
static bool hub__value_writable(const char *v) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // there, and names with accents would be refused as control bytes. An empty value passes, so a
    // setting can be cleared.
    for (const char *c = v; *c; c++)
        if ((u8)*c < 32 || *c == 127) return false;
    return !(strchr(v, '"') && strchr(v, '`'));
}

// One row per key of the project file. `publish` has to match the flag hub_publish_form_read
// passes for the same key, or the check after an edit looks for the value in another place than it
// was written. Two rows may share an offset, as the two bundle ID keys do.
struct HubPublishKey {
    bool publish;
    const char *key;
    u32 offset; // of the value in HubPublishSettings
};

// In the order the edit sets them.
static const HubPublishKey k_publish_keys[] = {
    {true, "product_name", offsetof(HubPublishSettings, product_name)},
    {true, "version", offsetof(HubPublishSettings, version)},
    {true, "icon", offsetof(HubPublishSettings, icon)},
    {false, "macos_bundle_id", offsetof(HubPublishSettings, bundle_id)},
    {false, "macos_signing_identity", offsetof(HubPublishSettings, macos_signing_identity)},
    {false, "macos_notary_profile", offsetof(HubPublishSettings, macos_notary_profile)},
    {false, "ios_bundle_id", offsetof(HubPublishSettings, bundle_id)},
    {false, "ios_team_id", offsetof(HubPublishSettings, ios_team_id)},
};

// Works because each setting is a char array inside the struct, so its offset is the address of
// its first character. A pointer member would break this.
static const char *hub__value(const HubPublishSettings *s, u32 offset) { return (const char *)s + offset; }

// Edits the lines in memory, joins them and reads the result back before accepting it. `current`
// must be what `text` holds: if both settings say version "1.0" but the text says "1.1", nothing
// is set, the read-back gives "1.1" and the edit is refused. `out` is written only on success and
// its text comes from `a`.
bool hub_publish_form_apply(String text, const HubPublishSettings *current, const HubPublishSettings *next,
                            Allocator a, String *out) {
    // Only a value that changes must be writable: one the file already holds
    // is kept as it is, even when the form could not write it (a field the
    // page does not show on this host must never block a save).
    for (const HubPublishKey &k : k_publish_keys) {
        const char *wanted = hub__value(next, k.offset);
        if (!cstr_equal(hub__value(current, k.offset), wanted) && !hub__value_writable(wanted)) return false;
    }
    HubProjectFileLines lines;
    if (!hub_project_file_split_lines(text, HUB_PROJECT_PUBLISH_KEY_COUNT, a, &lines)) return false;
    // Checked before the edit as well as after it, so a file that already fails is refused before
    // a line is changed.
    if (!hub_project_file_order_ok(&lines)) return false;
    for (const HubPublishKey &k : k_publish_keys) {
        const char *now = hub__value(current, k.offset), *wanted = hub__value(next, k.offset);
        // Keys whose value stays the same are not touched. A changed bundle ID comes by twice and
        // is written to both keys; an unchanged one leaves two differing IDs in the file as they
        // are.
        if (!cstr_equal(now, wanted)) hub_project_file_set(&lines, k.publish, k.key, wanted, a);
    }
    if (!hub_project_file_order_ok(&lines)) return false;
    String joined = hub_project_file_join(&lines, a);
    HubPublishSettings *back = alloc_struct<HubPublishSettings>(a);
    // Reading the joined text back catches a value that would not return exactly as the form gave
    // it, before the file is replaced.
    if (!hub_publish_form_read(joined, back)) return false;
    bool same = cstr_equal(back->product_name, next->product_name) && cstr_equal(back->version, next->version) &&
                cstr_equal(back->icon, next->icon) &&
                cstr_equal(back->macos_signing_identity, next->macos_signing_identity) &&
                cstr_equal(back->macos_notary_profile, next->macos_notary_profile) &&
                cstr_equal(back->ios_team_id, next->ios_team_id) &&
                (cstr_equal(current->bundle_id, next->bundle_id) || cstr_equal(back->bundle_id, next->bundle_id));
    if (!same) return false;
    *out = joined;
    return true;
}

// ---- reading and saving on the file thread ----

static void hub__file_read_run(void *bytes) {
    // Runs on the file thread, so it works only on its own block of bytes: the path is already in
    // it, and the answer goes back into it.
    HubPublishFileRead *r = (HubPublishFileRead *)bytes;
    r->ok = hub_publish_file_settings_read(r->path, &r->settings, r->name, sizeof r->name);
}

// The path is worked out here and stored in the request, so the file thread needs nothing from the
// project entry. Returns null when the work could not be started.
HubFileWork *hub_publish_file_read_start(const HubProjectEntry *e) {
    HubPublishFileRead *read = (HubPublishFileRead *)hub_scratch_alloc(sizeof(HubPublishFileRead));
    memset(read, 0, sizeof *read);
    ScratchArena scratch;
    cstr_copy(read->path, hub_projects_file_path(hub_projects_config_dir(e), scratch.alloc()), sizeof read->path);
    HubFileWork *w = hub_file_work_start(hub__file_read_run, read, sizeof *read);
    if (!w) LOG_ERROR("backend", "hub publish: no memory to read %", read->path);
    return w;
}

// Request and answer in one block: `path` and `next` go in, and `ok` is read by
// hub_publish_settings_tick once the work is done.
struct HubPublishSave {
    char path[1024];
    HubPublishSettings next;
    b32 ok;
};

static void hub__save_run(void *bytes) {
    HubPublishSave *save = (HubPublishSave *)bytes;
    const char *path = save->path;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    // The file is read afresh instead of relying on what the page loaded, so lines changed since
    // then outside these settings are kept. The settings themselves follow the form: if the file
    // now says version "1.2" and the form says "1.1", "1.1" is written.
    OsFileData file = hub_projects_file_read(path, a);
    HubPublishSettings *current = alloc_struct<HubPublishSettings>(a);
    String text = {(const char *)file.data, file.size}, edited = {};
    // The write comes last in the chain, so a failed read or a refused edit leaves the file
    // untouched.
    save->ok = file.ok && hub_publish_form_read(text, current) &&
               hub_publish_form_apply(text, current, &save->next, a, &edited) && hub_project_file_write(path, edited);
    if (!file.ok) {
        // Never written over: the project file stays as it is for its owner
        // to mend.
        char reason[128];
        os_read_failure_reason(path, reason, sizeof reason);
        LOG_ERROR("backend", "hub publish: cannot read % (%)", path, reason);
    }
    if (!save->ok) LOG_ERROR("backend", "hub publish: could not save settings to %", path);
    else LOG_INFO("backend", "hub publish: saved settings to %", path);
}

static void hub__project_file_path(HubBackend *b, u32 index, char *out, u32 size) {
    ScratchArena scratch;
    cstr_copy(out, hub_projects_file_path(hub_projects_config_dir(&b->projects[index]), scratch.alloc()), size);
}

// Releases a read still under way, so an earlier project's answer cannot land on this page. A
// running save is left to finish. The generation moves now, so the form empties, and again when
// the read lands: from 4 to 5 on opening, then to 6.
void hub_publish_settings_read_start(HubBackend *b, u32 index) {
    HubSigningInfo *s = &b->publish.signing;
    hub_file_work_release(s->settings_read);
    s->settings_read = hub_publish_file_read_start(&b->projects[index]);
    s->settings_loaded = 0;
    memset(&s->saved, 0, sizeof s->saved);
    s->settings_generation++;
}

bool hub_publish_settings_reading(const HubBackend *b) { return b->publish.signing.settings_read != nullptr; }

bool hub_publish_settings_save(HubBackend *b, const HubPublishSettings *next) {
    HubSigningInfo *s = &b->publish.signing;
    i32 index = b->publish.project_index;
    // Until the settings are loaded the form holds empty texts, and saving those would blank the
    // values in the file. Only one save runs at a time.
    if (index < 0 || (u32)index >= b->project_count || !s->settings_loaded || s->save) return false;
    HubPublishSave *save = (HubPublishSave *)hub_scratch_alloc(sizeof(HubPublishSave));
    memset(save, 0, sizeof *save);
    hub__project_file_path(b, (u32)index, save->path, sizeof save->path);
    save->next = *next;
    s->save = hub_file_work_start(hub__save_run, save, sizeof *save);
    if (!s->save) return false;
    s->saving = *next;
    // If the page is opened again before the save lands, the generation has moved on and `saved`
    // is left alone.
    s->save_generation = s->settings_generation;
    return true;
}

bool hub_publish_settings_saving(const HubBackend *b) { return b->publish.signing.save != nullptr; }

void hub_publish_settings_tick(HubBackend *b) {
    HubSigningInfo *s = &b->publish.signing;
    if (s->settings_read && hub_file_work_done(s->settings_read)) {
        const HubPublishFileRead *read = (const HubPublishFileRead *)hub_file_work_bytes(s->settings_read);
        // Copied out before the release below, since `read` points into the work's own bytes. A
        // failed read lands too: it brings empty settings and leaves settings_loaded 0, which
        // keeps hub_publish_settings_save refusing.
        s->saved = read->settings;
        s->settings_loaded = read->ok != 0;
        s->settings_generation++;
        hub_file_work_release(s->settings_read);
        s->settings_read = nullptr;
    }
    if (s->save && hub_file_work_done(s->save)) {
        bool ok = ((HubPublishSave *)hub_file_work_bytes(s->save))->ok != 0;
        hub_file_work_release(s->save);
        s->save = nullptr;
        // A page opened since shows another read of the file.
        if (ok && s->save_generation == s->settings_generation) s->saved = s->saving;
        // Shown even when another page has been opened since, because the user's change was not
        // written either way.
        if (!ok) hub_status_error(b, "Couldn\xE2\x80\x99t save the settings to jxproject.jxt");
    }
}

// ---- the signing query ----

static u32 g_signing_limit_ms = HUB_SIGNING_LIMIT_MS;

void hub_publish_test_set_signing_limit(u32 ms) { g_signing_limit_ms = ms ? ms : HUB_SIGNING_LIMIT_MS; }

// Only the counts are reset; old texts stay in the arrays, so readers must go by the counts.
static void hub__signing_clear(HubSigningInfo *s) {
    s->identity_count = 0;
    s->team_count = 0;
}

// The comma is optional, so a list with a trailing one, such as ["a",], is accepted too.
static void hub__skip_comma(JsonReader *r) {
    json_skip_whitespace(r);
    if (json_peek(r) != ',') return;
    json_next(r);
    json_skip_whitespace(r);
}

// Stops just after the closing bracket with the outer object still open; hub__parse_teams goes on
// from there, so the two must run in this order.
static bool hub__parse_identities(HubSigningInfo *s, JsonReader *r) {
    if (!json_expect_open(r) || !json_expect_key(r, "macos_identities") || !json_expect_colon(r) ||
        !json_expect(r, '['))
        return false;
    json_skip_whitespace(r);
    while (json_peek(r) == '"') {
        char *text = json_read_string(r);
        if (!text) return false;
        // Entries past the sixteenth are still read, so that the reader reaches the end of the
        // list, but they are not kept.
        if (s->identity_count < HUB_SIGNING_MAX) hub_copy(s->identities[s->identity_count++], text);
        hub__skip_comma(r);
    }
    return json_expect(r, ']');
}

// The keys must be exactly "id" then "name"; any other order or an extra key fails the whole
// parse. A team is counted only once its object has been read to the end.
static bool hub__parse_team(HubSigningInfo *s, JsonReader *r) {
    if (!json_expect_open(r) || !json_expect_key(r, "id") || !json_expect_colon(r)) return false;
    char *id = json_read_string(r);
    if (!id || !json_expect_comma(r) || !json_expect_key(r, "name") || !json_expect_colon(r)) return false;
    char *name = json_read_string(r);
    if (!name || !json_expect_close(r)) return false;
    if (s->team_count < HUB_SIGNING_MAX) {
        HubSigningTeam *t = &s->teams[s->team_count++];
        hub_copy(t->id, id);
        hub_copy(t->name, name);
    }
    return true;
}

static bool hub__parse_teams(HubSigningInfo *s, JsonReader *r) {
    if (!json_expect_comma(r) || !json_expect_key(r, "ios_teams") || !json_expect_colon(r) || !json_expect(r, '['))
        return false;
    json_skip_whitespace(r);
    for (;;) {
        // Ends the list and catches errors at once: "]" succeeds, also for an empty list, and
        // anything else that is not a team fails.
        if (json_peek(r) != '{') return json_expect(r, ']');
        if (!hub__parse_team(s, r)) return false;
        hub__skip_comma(r);
    }
}

bool hub_publish_signing_parse(HubSigningInfo *s, const char *output) {
    hub__signing_clear(s);
    // Text the tool prints before its answer is skipped. The match is exact, so a space between
    // the brace and the key would mean no answer is found.
    const char *start = output ? cstr_find(output, "{\"macos_identities\"") : nullptr;
    if (!start) return false;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    JsonReader r;
    json_reader_init(&r, start, &a);
    if (hub__parse_identities(s, &r) && hub__parse_teams(s, &r)) return true;
    // The identities may already be filled in when the teams fail; half an answer is not kept.
    hub__signing_clear(s);
    return false;
}

void hub_publish_drain_output(HubSigningInfo *s) {
    if (!s->output || !s->query_process.output_read) return;
    // One byte is held back for the terminator, so at most 16383 bytes of output are kept.
    while (s->output_len < HUB_SIGNING_OUTPUT_SIZE - 1) {
        u32 n = os_pipe_read(s->query_process.output_read, s->output + s->output_len,
                             HUB_SIGNING_OUTPUT_SIZE - 1 - s->output_len);
        if (n == 0) break;
        s->output_len += n;
    }
    s->output[s->output_len] = 0;
}

void hub_publish_signing_start(HubBackend *b, u32 index) {
    HubSigningInfo *s = &b->publish.signing;
    if (s->query_running) return;
    if (!s->output) s->output = (char *)alloc_bytes(b->allocator, HUB_SIGNING_OUTPUT_SIZE, 16, 1);
    s->output_len = 0;
    // Emptied so that the previous query's answer cannot be parsed as this one's.
    s->output[0] = 0;
    HubProjectEntry *e = &b->projects[index];
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *command = hub_projects_jxbuild_command(a, hub_projects_engine_dir(e, a), "signing --json");
    if (!command) return;
    hub_path_env_cache(b);
    OsEnvPair env[1];
    OsProcessDesc desc = {};
    desc.command_line = command;
    desc.working_folder = hub_projects_config_dir(e);
    desc.env = env;
    // With no cached PATH the pair is left out, rather than handing the tool an empty one.
    if (b->path_cache[0]) env[desc.env_count++] = {"PATH", b->path_cache};
    desc.capture = 1;
    s->query_process = {};
    s->query_start = hub_program_start(&desc);
    s->query_running = s->query_start != nullptr;
    // The clock starts with the request, so the time limit also covers the wait for the file
    // thread to start the tool.
    s->query_start_ns = os_now_ns();
}

static void hub__signing_timed_out(HubSigningInfo *s) {
    LOG_WARN("backend", "hub publish: signing query timed out");
    s->query_running = 0;
    s->query_done = 0;
    hub__signing_clear(s);
}

// A query goes through two phases while query_running is set: query_start is non-null while the
// tool is being started, then query_process is polled. Once started, the tool is drained and
// polled in that same frame.
void hub_publish_signing_tick(HubBackend *b) {
    HubSigningInfo *s = &b->publish.signing;
    if (!s->query_running) return;
    if (s->query_start) {
        if (!hub_file_work_done(s->query_start)) {
            if (!hub_elapsed_at_least(s->query_start_ns, g_signing_limit_ms)) return;
            hub_program_start_drop(s->query_start);
            s->query_start = nullptr;
            return hub__signing_timed_out(s);
        }
        s->query_process = hub_program_started(s->query_start);
        s->query_start = nullptr;
        if (!s->query_process.pid) {
            s->query_running = 0;
            s->query_done = 0;
            hub__signing_clear(s);
            return;
        }
    }
    hub_publish_drain_output(s);
    // Stays -1 unless the poll reports an exit code, so an end without one counts as a failure.
    i32 code = -1;
    if (os_process_poll(&s->query_process, &code) != 1) {
        // The tool may write its last bytes between the drain above and its exit; without this
        // second drain the end of the answer could be lost and the parse fail.
        hub_publish_drain_output(s);
        os_process_close(&s->query_process);
        s->query_running = 0;
        s->query_done = code == 0 && hub_publish_signing_parse(s, s->output);
        // After a nonzero exit the parse never ran, so the lists could still hold the previous
        // query's answer.
        if (!s->query_done) hub__signing_clear(s);
        return;
    }
    // Tested after the poll, so a query that ends in the very frame its limit runs out still
    // counts.
    if (!hub_elapsed_at_least(s->query_start_ns, g_signing_limit_ms)) return;
    os_process_kill(&s->query_process);
    hub__signing_timed_out(s);
}
