/*
 * Turns usage events into compact little-endian payloads and gathers them as records in a client's
 * open batch. telemetry_create builds the client in an arena of its own and settles whether it
 * records, which identity its batches carry and where they are spooled. An encoder fills the
 * caller's buffer and returns the length, and telemetry_event_append copies those bytes behind an
 * 8-byte record head under the client's lock. The pump is woken when a batch opens or closes, as
 * saving and sending are its work. telemetry_session_end does nothing unless
 * telemetry_session_start ran before it.
 */
#include "lib/telemetry.h"

#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_cpu_topology.h"
#include "os/os_files.h"
#include "os/os_http.h"

// The anonymising hash's own starting value: any fixed non-zero value, so
// equal texts give equal ids in every build and session.
static constexpr u64 TELEMETRY_HASH_BASIS = 0x6a78746c6d686173ull;
// Has to cover every buffer telemetry_create takes: six of 64 KiB (open batch, spool, four closed
// slots) and the 256 KiB send buffer make 640 KiB, before texts and paths.
static constexpr u64 TELEMETRY_CLIENT_RESERVE = JX_MIB(2);
static constexpr u64 TELEMETRY_CLIENT_COMMIT = JX_KIB(64);
static constexpr u32 TELEMETRY_DATA_ROOT_SIZE = 1024;
// Holds the largest session start: 30 fixed bytes plus 14 texts of at most 1 + 255 bytes make
// 3,614. It also equals TELEMETRY_MAX_PAYLOAD, above which telemetry_event_append drops an event.
static constexpr u32 TELEMETRY_SCRATCH_PAYLOAD = 4096;

// ---- payload writer ----

struct PayloadWriter {
    u8 *buffer;
    u32 capacity;
    u32 used;
    // Sticky: once a piece did not fit, later pieces are refused too, so a payload with a hole in
    // it cannot pass for a whole one.
    b32 full;
};

// Appends all n bytes or none. Encoders need not check each call, because payload_finish reports a
// failure at the end.
static void payload_put(PayloadWriter *w, const void *bytes, u32 n) {
    if (w->full || w->used + n > w->capacity) {
        w->full = 1;
        return;
    }
    // A null text arrives here with n = 0, and memcpy must not be given a null pointer even for no
    // bytes.
    if (n) memcpy(w->buffer + w->used, bytes, n);
    w->used += n;
}

static void payload_u8(PayloadWriter *w, u8 v) { payload_put(w, &v, 1); }

// Writes the low `bytes` bytes of v, lowest first, whatever the machine's own byte order: 0x1234
// in 2 bytes goes out as 34 12. `bytes` may be at most 8, the size of b.
static void payload_le(PayloadWriter *w, u64 v, u32 bytes) {
    u8 b[8];
    for (u32 i = 0; i < bytes; i++) b[i] = (u8)(v >> (8 * i));
    payload_put(w, b, bytes);
}

// One length byte (the text cut to 255 bytes), then the bytes.
static void payload_text(PayloadWriter *w, const char *text) {
    // A null text is written like an empty one, as a single 0 length byte, so the fields after it
    // keep their place in the order.
    u32 len = text ? (u32)strlen(text) : 0;
    if (len > 255) len = 255;
    payload_u8(w, (u8)len);
    payload_put(w, text, len);
}

// 0 stands for "did not fit". The cast loses nothing, since capacity came in as a u16 and used
// stays within it.
static u16 payload_finish(const PayloadWriter *w) { return w->full ? 0 : (u16)w->used; }

static PayloadWriter payload_writer(u8 *buffer, u16 capacity) { return PayloadWriter{buffer, capacity, 0, 0}; }

// The order and widths of these writes are the payload's layout: nothing in the bytes names a
// field, so a reader depends on this exact sequence.
u16 telemetry_encode_session_start(u8 *buffer, u16 capacity, const TelemetrySessionStart *e) {
    PayloadWriter w = payload_writer(buffer, capacity);
    payload_u8(&w, e->app_kind);
    payload_u8(&w, e->second_code);
    payload_le(&w, e->project_hash ? e->project_hash : CRASH_DEFAULT_PROJECT_HASH, 8);
    // These eight zero bytes count in the layout: with them logical_processors starts at byte 18
    // (1 + 1 + 8 + 8).
    payload_le(&w, 0, 8);
    payload_le(&w, e->logical_processors, 2);
    payload_le(&w, e->memory_mib, 4);
    payload_le(&w, e->display_width, 2);
    payload_le(&w, e->display_height, 2);
    payload_le(&w, e->dpr_x100, 2);
    const char *texts[] = {e->app_version, e->engine_version, e->cli_version, e->os_name,
                           e->os_version,  e->cpu_name,       e->gpu_vendor,  e->gpu_name,
                           e->gpu_driver,  e->agent_name,     e->agent_version, e->reserved_text,
                           e->game_title,  e->bundle_id};
    for (const char *t : texts) payload_text(&w, t);
    return payload_finish(&w);
}

// 33 fixed bytes, then three texts, so 36 bytes at least and 801 at most. Unlike the session
// start, a project_hash of 0 is written as 0.
u16 telemetry_encode_crash(u8 *buffer, u16 capacity, const TelemetryCrashEvent *e) {
    PayloadWriter w = payload_writer(buffer, capacity);
    payload_u8(&w, e->app_kind);
    payload_le(&w, e->signal, 4);
    payload_le(&w, e->fault_address, 8);
    payload_le(&w, e->signature, 8);
    payload_le(&w, e->uptime_ms, 4);
    payload_le(&w, e->project_hash, 8);
    payload_text(&w, e->crash_id);
    payload_text(&w, e->top_frame);
    payload_text(&w, e->app_version);
    return payload_finish(&w);
}

u16 telemetry_encode_install(u8 *buffer, u16 capacity, const TelemetryInstallEvent *e) {
    PayloadWriter w = payload_writer(buffer, capacity);
    payload_u8(&w, e->subject);
    // Any non-zero value is sent as 1, so the byte holds just 0 or 1.
    payload_u8(&w, e->success ? 1 : 0);
    payload_u8(&w, (u8)e->flag);
    payload_le(&w, e->elapsed_ms, 4);
    payload_text(&w, e->version);
    payload_text(&w, e->components);
    payload_text(&w, e->edition);
    return payload_finish(&w);
}

u16 telemetry_encode_tool_launch(u8 *buffer, u16 capacity, const TelemetryToolLaunch *e) {
    PayloadWriter w = payload_writer(buffer, capacity);
    payload_u8(&w, e->launched ? 1 : 0);
    payload_text(&w, e->tool);
    return payload_finish(&w);
}

u16 telemetry_encode_hub_event(u8 *buffer, u16 capacity, const TelemetryHubEvent *e) {
    PayloadWriter w = payload_writer(buffer, capacity);
    payload_u8(&w, e->code);
    payload_u8(&w, e->value);
    payload_text(&w, e->text);
    return payload_finish(&w);
}

// ---- consent ----

b32 telemetry_permitted(b32 forced) { return forced || telemetry_opt_out_state() == 0; }

// The environment is asked first, so DO_NOT_TRACK gives 2 even when the marker file exists too.
// Without a data root there is no place to look for the marker, and the answer is 0.
i32 telemetry_opt_out_state() {
    char value[256];
    u32 len = os_env_get("DO_NOT_TRACK", value, sizeof value);
    // Unset, empty, "0" and "false" do not opt out; any other value, such as "1", does.
    if (len && !cstr_equal(value, "0") && !cstr_equal(value, "false")) return 2;
    char root[TELEMETRY_DATA_ROOT_SIZE];
    if (!os_data_root(root, sizeof root)) return 0;
    // The 32 extra bytes leave room for "/telemetry_off" (14 characters) and the NUL after the
    // longest root.
    char marker[TELEMETRY_DATA_ROOT_SIZE + 32];
    format_buf(marker, sizeof marker, "%/telemetry_off", (const char *)root);
    return os_file_attributes(marker) != OS_FILE_ATTRIBUTES_MISSING ? 1 : 0;
}

// ---- agent detection ----

u32 telemetry_getenv(const char *name, char *out, u32 capacity, void *) { return os_env_get(name, out, capacity); }

// Only the returned length counts; the value itself lands in scratch and is overwritten by the
// next lookup.
static bool agent__is_set(TelemetryGetenv getenv_fn, void *user, const char *name, char *scratch, u32 cap) {
    return getenv_fn(name, scratch, cap, user) != 0;
}

// Copies at most 31 bytes and a NUL.
static void agent__copy(char out[32], const char *text, u32 len) {
    if (len > 31) len = 31;
    memcpy(out, text, len);
    out[len] = 0;
}

// Works in three steps: a known variable gives the name, AI_AGENT may add the version or name an
// agent the table lacks, and two agents have a version source of their own as a fallback. Every
// lookup reuses scratch, so a value must be copied out before the next one.
b32 telemetry_agent_detect(TelemetryGetenv getenv_fn, void *user, char *scratch, u32 scratch_capacity,
                           TelemetryAgentInfo *out) {
    memset(out, 0, sizeof *out);
    struct AgentRow {
        const char *vars[3];
        const char *name;
    };
    // Order is priority: the first row with a set variable wins, and its remaining variables and
    // the later rows are not asked.
    static const AgentRow rows[] = {
        {{"CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CI"}, "codex"},
        {{"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", nullptr}, "claude-code"},
        {{"GEMINI_CLI", nullptr, nullptr}, "gemini-cli"},
        {{"OPENCODE", nullptr, nullptr}, "opencode"},
        {{"COPILOT_CLI", nullptr, nullptr}, "copilot-cli"},
        {{"CURSOR_AGENT", nullptr, nullptr}, "cursor-agent"},
    };
    bool matched = false;
    for (const AgentRow &row : rows) {
        for (const char *v : row.vars) {
            if (v && agent__is_set(getenv_fn, user, v, scratch, scratch_capacity)) {
                matched = true;
                break;
            }
        }
        if (matched) {
            agent__copy(out->name, row.name, (u32)strlen(row.name));
            break;
        }
    }

    // Read as name_version_rest. "claude-code_2-1-0_agent" has 23 bytes: the first underscore
    // gives token_len 11, rest is 23 - 11 - 1 = 11, and the second underscore ends the version
    // after 5 bytes, giving "2.1.0" once the dashes are replaced.
    u32 len = getenv_fn("AI_AGENT", scratch, scratch_capacity, user);
    if (len) {
        const char *underscore = (const char *)memchr(scratch, '_', len);
        u32 token_len = underscore ? (u32)(underscore - scratch) : len;
        bool use = false;
        if (!matched) {
            if (token_len) {
                agent__copy(out->name, scratch, token_len);
                use = true;
            }
        } else {
            // When the table already named an agent, AI_AGENT may only add a version, and only if
            // it names the same agent; otherwise one agent's version would be shown under
            // another's name.
            use = cstr_equal_n(scratch, token_len, out->name, (u32)strlen(out->name));
        }
        if (use && underscore) {
            const char *version = underscore + 1;
            u32 rest = len - token_len - 1;
            const char *end = (const char *)memchr(version, '_', rest);
            u32 vlen = end ? (u32)(end - version) : rest;
            agent__copy(out->version, version, vlen);
            for (char *c = out->version; *c; c++)
                if (*c == '-') *c = '.';
        }
    } else if (!matched) {
        return 0;
    }

    if (!out->version[0] && cstr_equal(out->name, "codex")) {
        u32 n = getenv_fn("CODEX_VERSION", scratch, scratch_capacity, user);
        if (n) agent__copy(out->version, scratch, n);
    }
    if (!out->version[0] && cstr_equal(out->name, "claude-code")) {
        u32 n = getenv_fn("CLAUDE_CODE_EXECPATH", scratch, scratch_capacity, user);
        // Finds where the last path component starts, taking it as the version when its folder is
        // "versions". For "/x/versions/1.2.3" n is 17 and sep is 12, so the 8 letters are compared
        // from byte 3 and the 5 bytes from 12 are copied. The test sep >= 9 keeps the compare from
        // starting before the buffer.
        u32 sep = n;
        while (sep > 0 && scratch[sep - 1] != '/' && scratch[sep - 1] != '\\') sep--;
        // The component begins at byte `sep`; its separator sits at sep - 1.
        if (n && sep >= 9 && memcmp(scratch + sep - 9, "versions", 8) == 0)
            agent__copy(out->version, scratch + sep, n - sep);
    }
    return 1;
}

// ---- the client ----

u64 telemetry_hash_id(const char *text) {
    if (!text || !text[0]) return 0;
    u64 h = reflect_name_hash_more(TELEMETRY_HASH_BASIS, text, strlen(text));
    // 0 is kept for "no text", so a real text whose hash happens to be 0 gets 1 instead.
    return h ? h : 1;
}

u64 telemetry_session_id(const TelemetryClient *client) { return client ? client->session_id : 0; }

b32 telemetry_enabled(const TelemetryClient *client) { return client && client->enabled; }

// Random bytes are preferred; if they fail or come out as 0, the wall clock and the running clock
// are mixed instead.
static u64 telemetry__new_session_id() {
    u64 id = 0;
    if (os_random_bytes(&id, sizeof id) && id) return id;
    return (os_unix_time_ms() * 0x9E3779B97F4A7C15ull) ^ os_now_ns();
}

static char *telemetry__dup(TelemetryClient *c, const char *text) {
    return cstr_dup(c->allocator, text, (u32)strlen(text));
}

// The data root the config names, else the user's; false when it does not
// fit in 1,024 bytes or cannot be found.
static bool telemetry__data_root(const TelemetryConfig *config, char out[TELEMETRY_DATA_ROOT_SIZE]) {
    if (config->data_folder) {
        u32 len = (u32)strlen(config->data_folder);
        // The longest root accepted is 1,023 bytes, as the copy below takes the NUL along.
        if (len >= TELEMETRY_DATA_ROOT_SIZE) return false;
        memcpy(out, config->data_folder, len + 1);
        return true;
    }
    return os_data_root(out, TELEMETRY_DATA_ROOT_SIZE) != 0;
}

// Null comes back when the arena cannot be created. A client without consent or a full token is
// still returned, but holds no buffers or folders, which is why the recording functions test
// `enabled` first.
TelemetryClient *telemetry_create(const TelemetryConfig *config) {
    JX_ASSERT(config);
    Arena *arena = ARENA_CREATE(TELEMETRY_CLIENT_RESERVE, TELEMETRY_CLIENT_COMMIT);
    if (!arena) return nullptr;
    arena->commit_step = TELEMETRY_CLIENT_COMMIT;
    arena_set_name(arena, "telemetry");
    arena_register(arena);
    Allocator a = allocator_arena(arena);
    TelemetryClient *c = alloc_struct<TelemetryClient>(a);
    c->arena = arena;
    c->allocator = a;
    c->enabled = config->consent && config->access_token && strlen(config->access_token) == TELEMETRY_TOKEN_LENGTH;
    c->memory_only = config->memory_only;
    // An id of 0 means the machine is not identified.
    c->machine_id = config->no_machine_id ? 0 : machine_id_hash();
    c->session_id = telemetry__new_session_id();
    c->build_kind = config->build_kind;
    c->second_code = config->second_code;
    c->account_id = config->account_id;
    c->engine_revision = config->engine_revision;
    // The identity fields are set before this return because telemetry_session_start publishes
    // them in the crash context for a disabled client as well.
    if (!c->enabled) return c;

    char base[TELEMETRY_DATA_ROOT_SIZE];
    const char *base_url = config->base_url;
    if (!base_url) {
        diagnostics_api_base(base, sizeof base);
        base_url = base;
    }
    // base_url may point at the stack buffer above, so the address is built into the arena, where
    // it lives as long as the client.
    c->events_url = (char *)format_string(a, "%/v1/events", base_url).value;
    c->bearer = (char *)format_string(a, "Bearer %", config->access_token).value;
    c->batch_buffer = (u8 *)alloc_bytes(a, TELEMETRY_BATCH_CAPACITY, 16, 0);
    c->spool_buffer = (u8 *)alloc_bytes(a, TELEMETRY_BATCH_CAPACITY, 16, 0);
    for (TelemetryMemorySlot &slot : c->closed) slot.buffer = (u8 *)alloc_bytes(a, TELEMETRY_BATCH_CAPACITY, 16, 0);
    c->send_buffer = (u8 *)alloc_bytes(a, TELEMETRY_SEND_BUFFER_SIZE, 16, 0);
    c->next_backoff_ms = TELEMETRY_FIRST_BACKOFF_MS;
    c->last_attempt_ns = os_now_ns();
    c->current_wait_ms = 0;
    if (config->memory_only) {
        telemetry_memory_only(c);
        return c;
    }
    char root[TELEMETRY_DATA_ROOT_SIZE];
    if (!telemetry__data_root(config, root)) {
        telemetry_memory_only(c);
        return c;
    }
    telemetry_dirs(root, a, &c->spool_folder, &c->sent_folder);
    if (!os_directory_create(c->spool_folder) || !os_directory_create(c->sent_folder)) {
        LOG_WARN("lib", "telemetry: cannot create %; batches stay in memory", (const char *)c->spool_folder);
        // A null spool_folder is what marks memory-only mode. The names are cleared after the
        // warning, which prints one of them.
        c->spool_folder = nullptr;
        c->sent_folder = nullptr;
        telemetry_memory_only(c);
        return c;
    }
    // Two dashes, 16 hex digits and the NUL take 19 bytes; account 0x1f gives
    // "-000000000000001f-".
    char part[24];
    format_buf(part, sizeof part, "-%-", fmt_hex(c->account_id, 16));
    c->spool_name_part = telemetry__dup(c, part);
    c->claimed_buffer = (char *)alloc_bytes(a, TELEMETRY_PATH_SIZE);
    c->spool_path_buffer = (char *)alloc_bytes(a, TELEMETRY_PATH_SIZE);
    // Runs last because the sweep is given only the client, so the folders, name part and path
    // buffers must be in place.
    telemetry_spool_scan(c);
    return c;
}

// The request is cancelled and released before its batch file is moved back. claimed_path is null
// when the upload has no claimed file; otherwise spool_path_buffer must still hold the path that
// file had in the spool.
void telemetry_release_upload(TelemetryClient *client) {
    if (!client || !client->upload) return;
    os_http_cancel(client->upload);
    os_http_release(client->upload);
    client->upload = nullptr;
    if (client->claimed_path) os_move_file(client->claimed_path, client->spool_path_buffer);
    client->claimed_path = nullptr;
}

void telemetry_destroy(TelemetryClient *client) {
    if (!client) return;
    telemetry_release_upload(client);
    // The client itself lies in this arena, so the pointer is dead afterwards. The upload has to
    // be released first, while the client's buffers and paths still exist.
    arena_destroy(client->arena);
}

void telemetry_session_start(TelemetryClient *client, const DiagnosticsAppInfo *app) {
    if (!client || !app) return;
    DiagnosticsBuildInfo build = {};
    build.build_kind = client->build_kind;
    build.license = client->account_id;
    build.engine_sha = client->engine_revision;
    build.session = client->session_id;
    build.machine = client->machine_id;
    // Comes before the enabled test, so crash reports get their context even when no telemetry is
    // recorded.
    crash_context_update(&build, app);
    if (!client->enabled) return;

    ScratchArena scratch;
    char *env_scratch = (char *)alloc_bytes(scratch.alloc(), 1024, 16, 0);
    TelemetryAgentInfo agent;
    // The result can be ignored: when no agent is found both texts are empty and are sent as such.
    telemetry_agent_detect(telemetry_getenv, nullptr, env_scratch, 1024, &agent);
    const OsSystemInfo *sys = os_system_info();
    const CpuTopology *cpu = os_cpu_topology_get();

    TelemetrySessionStart e = {};
    e.app_kind = app->app_kind;
    e.second_code = app->second_code;
    e.project_hash = app->project_hash;
    u32 processors = cpu ? cpu->logical_count : 0;
    // The field has 16 bits, so a larger count is held at 65,535 instead of wrapping round to a
    // small one.
    e.logical_processors = (u16)(processors > 65535 ? 65535 : processors);
    // Bytes to MiB: 17,179,869,184 >> 20 is 16,384.
    e.memory_mib = sys ? (u32)(sys->total_physical_memory >> 20) : 0;
    e.display_width = app->display_width;
    e.display_height = app->display_height;
    e.dpr_x100 = app->dpr_x100;
    e.app_version = app->app_version;
    e.engine_version = app->engine_version;
    e.cli_version = app->cli_version;
    e.os_name = sys ? sys->os_name : nullptr;
    e.os_version = sys ? sys->os_version : nullptr;
    e.cpu_name = cpu ? cpu->name : nullptr;
    e.gpu_vendor = app->gpu_vendor;
    e.gpu_name = app->gpu_name;
    e.gpu_driver = app->gpu_driver;
    e.agent_name = agent.name;
    e.agent_version = agent.version;
    e.reserved_text = nullptr;
    e.game_title = app->game_title;
    e.bundle_id = app->bundle_id;
    u8 *payload = (u8 *)alloc_bytes(scratch.alloc(), TELEMETRY_SCRATCH_PAYLOAD, 16, 0);
    u16 len = telemetry_encode_session_start(payload, TELEMETRY_SCRATCH_PAYLOAD, &e);
    if (len) {
        telemetry_event_append(client, TELEMETRY_EVENT_SESSION_START, payload, len);
        // Closing at once lets the pump take the event without waiting for the batch to fill or
        // grow old. Records already in the open batch go with it.
        telemetry_batch_close(client);
    }
    // Set even when no payload was made, since a non-zero value is what tells
    // telemetry_session_end that a session runs.
    client->session_start_ns = os_now_ns();
}

void telemetry_session_end(TelemetryClient *client, i32 exit_code) {
    if (!client || !client->enabled || !client->session_start_ns) return;
    u64 ms = os_ns_between(os_now_ns(), client->session_start_ns) / 1000000ull;
    u8 payload[8];
    PayloadWriter w = payload_writer(payload, sizeof payload);
    // Four bytes hold about 49.7 days of milliseconds; a longer session is sent as the largest
    // value.
    payload_le(&w, ms > 0xFFFFFFFFull ? 0xFFFFFFFFull : ms, 4);
    payload_le(&w, (u32)exit_code, 4);
    // The record stays in the open batch. A caller about to exit has to close and spool that
    // batch, because telemetry_destroy does not save it.
    telemetry_event_append(client, TELEMETRY_EVENT_SESSION_END, payload, 8);
    // Makes a second call do nothing, so one start gives at most one end event.
    client->session_start_ns = 0;
}

// Runs with the lock held. The wall-clock start goes into the header and is also the base of each
// record's offset, so both must come from the same reading.
static void telemetry__open_batch(TelemetryClient *c) {
    c->batch_start_ms = os_unix_time_ms();
    c->batch_start_ns = os_now_ns();
    TelemetryBatchHeader h = {};
    h.version = 1;
    h.build_kind = c->build_kind;
    h.second_code = c->second_code;
    h.account_id = c->account_id;
    h.machine_id = c->machine_id;
    h.session_id = c->session_id;
    h.engine_revision = c->engine_revision;
    h.batch_start_ms = c->batch_start_ms;
    telemetry_batch_begin(&c->writer, c->batch_buffer, TELEMETRY_BATCH_CAPACITY, &h);
    c->batch_open = 1;
}

// Summed in 64 bits so a large length cannot wrap. With 65,000 bytes used, a payload of 528 ends
// exactly at 65,536 and fits; 529 does not.
static bool telemetry__record_fits(const TelemetryBatchWriter *w, u32 length) {
    u64 end = (u64)w->used + TELEMETRY_RECORD_HEAD_SIZE + length;
    return end <= w->capacity && end <= TELEMETRY_MAX_BATCH_FILE;
}

// An overflowed batch counts as full, so the next append closes it, which drops it, and starts a
// new one.
static bool telemetry__batch_full_for(const TelemetryBatchWriter *w, u16 length) {
    return w->overflow || w->record_count >= TELEMETRY_MAX_RECORDS || !telemetry__record_fits(w, length);
}

// With the lock held; true when a batch closed or opened, which the pump
// must hear of.
static bool telemetry__append_locked(TelemetryClient *client, u16 kind, const void *payload, u16 length) {
    TelemetryBatchWriter *w = &client->writer;
    bool changed = false;
    // Must come before the open test below, which then starts a fresh batch for this record. The
    // result is false when the old batch was dropped instead of queued.
    if (client->batch_open && telemetry__batch_full_for(w, length)) changed = telemetry_batch_close_locked(client);
    if (!client->batch_open) {
        telemetry__open_batch(client);
        changed = true;
    }
    u64 now = os_unix_time_ms();
    // The wall clock can be set back while a batch is open; the offset is then 0 rather than a
    // huge unsigned difference.
    u64 offset = now < client->batch_start_ms ? 0 : now - client->batch_start_ms;
    if (offset > 0xFFFFFFFFull) offset = 0xFFFFFFFFull;
    // Tested again because the batch may be a new one. A fresh batch needs only 52 + 8 + 4,096 =
    // 4,156 bytes for the largest payload, so this is met only when the batch itself could not be
    // begun or replaced.
    if (telemetry__batch_full_for(w, length)) {
        w->overflow = 1;
        return changed;
    }
    // Writes straight into the batch from its current end. The fit was tested above, so no piece
    // is refused, and the 2 + 2 + 4 head bytes must add up to TELEMETRY_RECORD_HEAD_SIZE.
    PayloadWriter pw = {w->buffer, w->capacity, w->used, 0};
    payload_le(&pw, kind, 2);
    payload_le(&pw, length, 2);
    payload_le(&pw, offset, 4);
    payload_put(&pw, payload, length);
    w->used = pw.used;
    w->record_count++;
    return changed;
}

// A payload over 4,096 bytes is dropped silently. The payload is copied before the call returns,
// so the caller may reuse its buffer.
void telemetry_event_append(TelemetryClient *client, u16 kind, const void *payload, u16 length) {
    if (!client || !client->enabled || length > TELEMETRY_MAX_PAYLOAD) return;
    os_lock_lock(&client->lock);
    bool changed = telemetry__append_locked(client, kind, payload, length);
    os_lock_unlock(&client->lock);
    // Done after the unlock, so the woken pump does not run straight into a held lock. A record
    // that merely joins an open batch does not change when the pump is due, so it wakes nobody.
    if (changed) telemetry_wake_pump(client);
}
