// The project table, its file "projects.jxt", and what the hub reads of each
// project folder.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_pictures.h"
#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/telemetry.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_read.h"
#include "os/os_shell.h"

// Keeps the hub's projects in a fixed table inside HubBackend and mirrors it in one text file,
// converting through a blob whose layout the type descriptions below spell out. Loading copies the
// stored texts into entries, then a refresh derives the rest (project file, engine folder,
// preview) from each project's folder. Registering runs a precheck, finds the project file,
// appends an entry, reads the file, picks a name and saves, in that order, since later steps use
// what earlier ones filled. Projects are known elsewhere by table index, so removal has to correct
// the indexes held in HubBackend before it saves.
#define HUB_F(Type, member) .offset = (u32)offsetof(Type, member), .size = (u64)sizeof(((Type *)nullptr)->member)

static const FieldDesc HUB_PROJECT_ENTRY_BLOB_FIELDS[] = {
    {.name = "name", .kind = FIELD_TEXT, HUB_F(HubProjectEntryBlob, name), .blob_string = 1},
    {.name = "path", .kind = FIELD_TEXT, HUB_F(HubProjectEntryBlob, path), .blob_string = 1},
};
// The 16 and 4 are the blob's size and alignment in bytes, written by hand; hub__registry_text
// builds the array with sizeof and the same 4, so a field added to the struct must be reflected in
// both places.
const TypeDesc TYPE_DESC_HUB_PROJECT_ENTRY_BLOB = {
    "HubProjectEntryBlob", 16, 4, JX_COUNT(HUB_PROJECT_ENTRY_BLOB_FIELDS), HUB_PROJECT_ENTRY_BLOB_FIELDS,
    reflect_name_hash("HubProjectEntryBlob")};

// Describes one array of texts that runs parallel to `projects`: element i belongs to project i.
// The member's own spelling becomes the field name, so renaming the member renames the field in
// the description too.
#define HUB_TEXT_ARRAY(field)                                                                                  \
    {.name = #field, .kind = FIELD_ARRAY, HUB_F(HubRegistryBlob, field), .type = &TYPE_DESC_STRING_BLOB,       \
     .element_kind = FIELD_TEXT, .blob_array = 1}

// The per-project settings are separate arrays instead of members of the project blob. A file that
// lacks one of them, or has a shorter one, still loads, because hub__text_at answers an empty text
// for an index beyond the end.
static const FieldDesc HUB_REGISTRY_BLOB_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, HUB_F(HubRegistryBlob, header)},
    {.name = "projects", .kind = FIELD_ARRAY, HUB_F(HubRegistryBlob, projects),
     .type = &TYPE_DESC_HUB_PROJECT_ENTRY_BLOB, .blob_array = 1},
    HUB_TEXT_ARRAY(run_targets),
    HUB_TEXT_ARRAY(device_udids),
    HUB_TEXT_ARRAY(run_builds),
    HUB_TEXT_ARRAY(publish_platforms),
    HUB_TEXT_ARRAY(publish_threads),
    HUB_TEXT_ARRAY(ai_tools),
};
const TypeDesc TYPE_DESC_HUB_REGISTRY_BLOB = {"HubRegistryBlob", 168, 8, JX_COUNT(HUB_REGISTRY_BLOB_FIELDS),
                                              HUB_REGISTRY_BLOB_FIELDS, reflect_name_hash("HubRegistryBlob")};

const TypeDesc *const HUB_REGISTRY_TYPES[2] = {&TYPE_DESC_HUB_PROJECT_ENTRY_BLOB, &TYPE_DESC_HUB_REGISTRY_BLOB};

// The publish target keys as the registry stores them; index = target.
// Target 4 is the host's own desktop target.
static const char *const k_publish_keys[] = {"", "macos", "ios", "web", "linux"};

// Turns a stored key into its index in k_publish_keys: "web" gives 3. An unknown key gives 0, the
// same as no target chosen, so it does not make the load fail.
static u32 hub__publish_target_parse(String key) {
    // Starts at 1 because entry 0 is the empty key, which falls through to the final return.
    for (u32 i = 1; i < JX_COUNT(k_publish_keys); i++)
        if (str_equal(key, str(k_publish_keys[i]))) return i;
    // A registry written on another host names its desktop target "windows".
    if (str_equal(key, str("windows"))) return 4;
    return 0;
}

// The run target as stored, with another host's desktop target read as ours.
static String hub__run_target_parse(String target) {
    // The replacement happens in memory while loading; the file gets the host's own name at the
    // next save.
    return str_equal(target, str("windows")) ? str(hub_host_platform()) : target;
}

// The reverse of hub__publish_target_parse. An index outside the table is written as the empty
// key, which reads back as 0.
static const char *hub__publish_target_key(u32 target) {
    return target < JX_COUNT(k_publish_keys) ? k_publish_keys[target] : "";
}

// Loading and saving both use the result without a null test, so the type table must already hold
// the registry type when either of them runs.
const TypeDesc *hub_projects_registry_type() {
    const TypeDesc *t = type_table_get("HubRegistryBlob");
    if (!t) jx_assert_failed("HubRegistryBlob missing from type table", __FILE__, __LINE__);
    return t;
}

static void hub__make_arena(Arena **out, u64 reserve, u64 step) { *out = ARENA_CREATE(reserve, step); }

// Puts the backend into its starting state and loads the registry as its last step. The zeroing
// has to come first: it would wipe the arena pointers and the -1 markers set after it.
void hub_projects_init(HubBackend *b) {
    // The project table alone is 850 KiB, in the engine's zero-filled state
    // block: a plain memset would make all of it resident.
    os_mem_zero(b, sizeof *b);
    // Index 0 is a real project, so the zero fill would make these fields point at the first one;
    // -1 stands for none.
    b->confirm.target = -1;
    b->report.project_index = -1;
    b->last_launched = -1;
    b->publish.project_index = -1;
    b->publish.job.project_index = -1;

    hub__make_arena(&b->confirm.text_arena, JX_MIB(1), JX_KIB(4));
    arena_set_name(b->confirm.text_arena, "hub: dialog text");
    hub__make_arena(&b->update.arena, JX_KIB(64), JX_KIB(4));
    hub__make_arena(&b->report.arena, JX_KIB(64), JX_KIB(8));
    hub__make_arena(&b->crash.notice_arena, JX_KIB(16), JX_KIB(4));
    hub__make_arena(&b->crash.scan_arena, JX_KIB(64), JX_KIB(8));
    hub__make_arena(&b->arena, JX_MIB(1), JX_KIB(64));
    // The allocator wraps the arena made just above, and the message buffer on the next line is
    // the first thing taken from it, so these three lines depend on their order.
    b->allocator = allocator_arena(b->arena);
    b->previous_run_message = (char *)alloc_bytes(b->allocator, HUB_RUN_MESSAGE_SIZE);
    hub_engines_catalogs_init(b);
    hub_templates_arenas_init(&b->templates);

    // Without a data folder the paths stay empty from the zero fill. hub_projects_registry_save
    // tests for that and does nothing, so the hub still starts, with an empty list.
    if (!os_data_root(b->data_root, sizeof b->data_root)) {
        hub_copy(b->run_message, "user data dir unavailable");
        return;
    }
    format_buf(b->registry_path, sizeof b->registry_path, "%/projects.jxt", b->data_root);
    format_buf(b->engines_root, sizeof b->engines_root, "%/engines", b->data_root);
    format_buf(b->settings_path, sizeof b->settings_path, "%/hub.jxt", b->data_root);
    format_buf(b->run_logs_folder, sizeof b->run_logs_folder, "%/run_logs", b->data_root);
    // Needs registry_path, and also the arenas and catalogs above, since loading ends in a refresh
    // of the projects.
    hub_projects_registry_load(b);
}

// ---- reading and writing the file ----

static String hub__text_at(const BlobPtr *array, u32 i) {
    u32 count = 0;
    const StringBlob *items = blob_array<StringBlob>(array, "StringBlob", &count);
    // An index past the end is normal, not an error: it means the file holds no such setting for
    // this project.
    return i < count ? blob_string_get(&items[i]) : String{"", 0};
}

static void hub__copy_text(char *dst, u32 size, String s) { cstr_copy_n(dst, size, s.value, s.len); }

// Appends one entry per stored project and copies each text into the entry's own buffers, so
// nothing in the table points into the blob, which goes away with the caller's scratch memory.
static void hub__entries_from_blob(HubBackend *b, const HubRegistryBlob *r) {
    u32 count = 0;
    const HubProjectEntryBlob *items = blob_array<HubProjectEntryBlob>(&r->projects, "HubProjectEntryBlob", &count);
    // i counts rows of the blob and also selects the matching element of the parallel arrays.
    // Reading stops when the table is full, and rows beyond HUB_MAX_PROJECTS are not taken in.
    for (u32 i = 0; i < count && b->project_count < HUB_MAX_PROJECTS; i++) {
        HubProjectEntry *e = &b->projects[b->project_count++];
        memset(e, 0, sizeof *e);
        // The memset leaves 0, which would read as a run that ended with exit code 0.
        e->exit_code = -1;
        hub__copy_text(e->name, sizeof e->name, blob_string_get(&items[i].name));
        hub__copy_text(e->folder, sizeof e->folder, blob_string_get(&items[i].path));
        hub__copy_text(e->run_target, sizeof e->run_target, hub__run_target_parse(hub__text_at(&r->run_targets, i)));
        hub__copy_text(e->device_id, sizeof e->device_id, hub__text_at(&r->device_udids, i));
        // Only the exact word sets the flag; an empty or unknown text means not release. The
        // "multi" test below works the same way, and the save writes an empty text for a flag that
        // is off.
        e->release = str_equal(hub__text_at(&r->run_builds, i), str("release"));
        e->publish_target = hub__publish_target_parse(hub__text_at(&r->publish_platforms, i));
        e->multi_thread = str_equal(hub__text_at(&r->publish_threads, i), str("multi"));
        hub__copy_text(e->agent, sizeof e->agent, hub__text_at(&r->ai_tools, i));
    }
}

// Earlier registries stored a quoted project-file name with its quotes, and
// wrapped it in backquotes to write it: such a name becomes the file's name
// again. True when one did.
static bool hub__names_unwrapped(HubBackend *b) {
    bool any = false;
    for (u32 i = 0; i < b->project_count; i++) {
        HubProjectEntry *e = &b->projects[i];
        // A name qualifies when it is exactly the file's name plus two quote characters. With file
        // name Alpha Game (10 characters) the stored name must have 12, begin and end with a
        // quote, and match in between. A project whose file gave no name is passed over.
        u32 n = (u32)strlen(e->name), f = (u32)strlen(e->file_name);
        if (f == 0 || n != f + 2 || e->name[0] != '"' || e->name[n - 1] != '"') continue;
        if (memcmp(e->name + 1, e->file_name, f) != 0) continue;
        hub_copy(e->name, e->file_name);
        any = true;
    }
    return any;
}

// Whatever stands at the name, a link that leads nowhere included: that is
// an unreadable file (logged, kept aside), not a missing one.
static bool hub__something_at(const char *path) { return os_file_attributes(path) != OS_FILE_ATTRIBUTES_MISSING; }

// Replaces the table with what the file holds. A missing file counts as success with an empty
// list, as on a first start; a file that cannot be read or parsed gives false, also with an empty
// list, after it has been moved aside.
bool hub_projects_registry_load(HubBackend *b) {
    b->project_count = 0;
    if (!hub__something_at(b->registry_path)) return true;
    bool ok = false;
    {
        // The inner block ends the scratch memory, with the file's bytes and the blob in it,
        // before the refresh starts its own work.
        ScratchArena scratch;
        b32 oversized = 0;
        OsFileData file = os_read_state_file(b->registry_path, "a project list", scratch.alloc(), &oversized);
        if (!file.ok) {
            LOG_ERROR("projects", "hub: failed to read %", b->registry_path);
            // The list leaves its place before the next save writes the
            // table over it, so the projects it names stay recoverable.
            if (oversized) os_keep_aside(b->registry_path, OS_STATE_FILE_TOO_LARGE);
            else os_keep_aside_after_failed_read(b->registry_path);
        } else {
            u32 size = 0;
            const TypeDesc *type = hub_projects_registry_type();
            JxTextFailure failure;
            auto *r = (const HubRegistryBlob *)jxtext_load_described(String{(const char *)file.data, file.size}, type,
                                                                     &size, scratch.alloc(), &failure);
            // The failure is reported three ways: in the log, in the message shown to the user,
            // and as the reason that goes with the file kept aside.
            if (!r) {
                LOG_ERROR("projects", "hub: failed to parse %", b->registry_path);
                hub_copy(b->run_message, "registry file is corrupt");
                char reason[128];
                jxtext_failure_text(&failure, "it is not a project list", reason, sizeof reason);
                os_keep_aside(b->registry_path, reason);
            } else {
                hub__entries_from_blob(b, r);
                ok = true;
            }
        }
    }
    // hub__names_unwrapped compares against file_name, which is filled only by this refresh, so
    // the two calls cannot change places. The file is rewritten only when a name really changed.
    hub_projects_refresh(b);
    if (hub__names_unwrapped(b)) hub_projects_registry_save(b);
    return ok;
}

static void hub__blob_text(BlobBuilder *bb, StringBlob *field, const char *text) {
    blob_builder_string(bb, field, text, (u32)strlen(text));
}

// Every text array is made with the project count as its length, which keeps element i of each one
// paired with project i.
static StringBlob *hub__text_array(BlobBuilder *bb, BlobPtr *field, u32 count) {
    return (StringBlob *)blob_builder_array(bb, field, count, sizeof(StringBlob), 4, reflect_typehash("StringBlob"));
}

// Builds the document text of the whole table in `a`; false when a text
// cannot be written so that it reads back.
static bool hub__registry_text(HubBackend *b, Arena *arena, StringBuilder *sb) {
    BlobBuilder bb;
    blob_builder_begin(&bb, arena, 0);
    auto *r = (HubRegistryBlob *)blob_builder_alloc(&bb, sizeof(HubRegistryBlob), 8);
    u32 n = b->project_count;
    // An empty table writes no arrays at all; reading such a file back simply finds no projects.
    if (n) {
        // All arrays are reserved before any text is added, and their pointers stay in use through
        // the loop while the builder goes on adding texts.
        auto *items = (HubProjectEntryBlob *)blob_builder_array(&bb, &r->projects, n, sizeof(HubProjectEntryBlob), 4,
                                                               reflect_typehash("HubProjectEntryBlob"));
        StringBlob *targets = hub__text_array(&bb, &r->run_targets, n);
        StringBlob *devices = hub__text_array(&bb, &r->device_udids, n);
        StringBlob *builds = hub__text_array(&bb, &r->run_builds, n);
        StringBlob *platforms = hub__text_array(&bb, &r->publish_platforms, n);
        StringBlob *threads = hub__text_array(&bb, &r->publish_threads, n);
        StringBlob *tools = hub__text_array(&bb, &r->ai_tools, n);
        for (u32 i = 0; i < n; i++) {
            const HubProjectEntry *e = &b->projects[i];
            hub__blob_text(&bb, &items[i].name, e->name);
            hub__blob_text(&bb, &items[i].path, e->folder);
            hub__blob_text(&bb, &targets[i], e->run_target);
            hub__blob_text(&bb, &devices[i], e->device_id);
            hub__blob_text(&bb, &builds[i], e->release ? "release" : "");
            // The index goes to the file as a word, so the stored value does not depend on the
            // order of k_publish_keys.
            hub__blob_text(&bb, &platforms[i], hub__publish_target_key(e->publish_target));
            hub__blob_text(&bb, &threads[i], e->multi_thread ? "multi" : "");
            hub__blob_text(&bb, &tools[i], e->agent);
        }
    }
    // From here on the root is the one that finish returns; the pointer from the start of the
    // build is replaced.
    r = (HubRegistryBlob *)blob_builder_finish(&bb);
    // The builder's memory stays until the scratch scope ends; the text is
    // made from it before then.
    return jxtext_write(sb, hub_projects_registry_type(), r, 1);
}

// Turns the whole table into text here and hands that to hub_save_file. There is no partial
// update, so any change to an entry that should last needs a call to this afterwards.
void hub_projects_registry_save(HubBackend *b) {
    // The path is empty when init found no data folder, and then there is nowhere to write.
    if (!b->registry_path[0]) return;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    StringBuilder sb;
    sb_create(&sb, 4096, &a);
    if (hub__registry_text(b, allocator_as_arena(&a), &sb)) {
        // Written by the file thread; a failed write is told in the toast.
        hub_save_file(b, b->registry_path, sb.buf, sb.len, "failed to save registry");
        return;
    }
    // Reached only when the text could not be made. A failure of the write itself is covered by
    // the message handed to hub_save_file above.
    LOG_ERROR("projects", "hub: failed to write %", b->registry_path);
    hub_copy(b->run_message, "failed to save registry");
}

// ---- project folders ----

bool hub_projects_find_config(const char *folder, Allocator a, const char **out_folder) {
    // The scratch arena is told about `a` because the folder handed back is allocated there and
    // must outlive this scope.
    ScratchArena scratch(&a);
    // The folder itself wins over its "app" subfolder. For /w/game this looks for
    // /w/game/jxproject.jxt, then /w/game/app/jxproject.jxt. When neither is there, *out_folder is
    // left untouched, so callers set it to null first.
    if (hub__something_at(hub_projects_file_path(folder, scratch.alloc()))) {
        *out_folder = format_string(a, "%", folder).value;
        return true;
    }
    String app = format_string(a, "%/app", folder);
    if (hub__something_at(hub_projects_file_path(app.value, scratch.alloc()))) {
        *out_folder = app.value;
        return true;
    }
    return false;
}

// The folder that holds the project file, or the registered folder while none has been recorded.
const char *hub_projects_config_dir(const HubProjectEntry *e) {
    return e->config_folder[0] ? e->config_folder : e->folder;
}

const char *hub_projects_file_path(const char *config_folder, Allocator a) {
    return format_string(a, "%/jxproject.jxt", config_folder).value;
}

// The engine folder is worked out by hub_projects_info_read; before that has run for an entry, the
// answer is the "jx" folder beside the project file.
const char *hub_projects_engine_dir(const HubProjectEntry *e, Allocator a) {
    if (e->engine_folder[0]) return format_string(a, "%", e->engine_folder).value;
    return format_string(a, "%/jx", hub_projects_config_dir(e)).value;
}

// True when the project file was found in a subfolder. A refresh that finds no file sets
// config_folder to the folder itself, so that case gives false.
bool hub_projects_has_app_dir(const HubProjectEntry *e) {
    return e->config_folder[0] && !cstr_equal(e->config_folder, e->folder);
}

// Accepts both slash styles and a drive prefix such as C: whatever the host, so a project file
// written on another system is judged the same way.
static bool hub__is_absolute(const char *p) {
    if (p[0] == '/' || p[0] == '\\') return true;
    bool letter = (p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z') || p[0] == '_';
    return letter && p[1] == ':';
}

// Works out the engine folder from the project file's "engine" value. An absolute value is used as
// it stands, a relative one is joined to config_folder (/w/app and ../jx give /w/app/../jx, not
// simplified), and an empty one starts a search. The resulting folder is not required to exist.
void hub_projects_engine_pin(const char *config_folder, const char *engine, char *out, u32 out_size) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *result = nullptr;
    if (!engine || !engine[0]) {
        // A project that has src/engine in its own folder is its own engine, and this takes
        // precedence over any engine folder beside it.
        if (os_file_exists(format_string(a, "%/src/engine", config_folder).value)) {
            result = config_folder;
        } else {
            // The first subfolder with a jxsdk.jxt is taken, in the order the listing gives them.
            // If none has one, the answer is "jx", without checking that it is there.
            OsDirList subs = os_list_subdirs(config_folder, a);
            for (u32 i = 0; i < subs.count && !result; i++)
                if (os_file_exists(format_string(a, "%/jxsdk.jxt", subs.paths[i]).value)) result = subs.paths[i];
            if (!result) result = format_string(a, "%/jx", config_folder).value;
        }
    } else if (hub__is_absolute(engine)) {
        result = engine;
    } else {
        result = format_string(a, "%/%", config_folder, engine).value;
    }
    // The result may point into scratch memory, so it is copied out before this scope ends.
    cstr_copy(out, result, out_size);
}

// The value of the first line "KEY value" (not indented), anywhere in the
// file, its header too: a project file without a "---" line still names
// its engine and its name. Read as the jxtext reader reads a text:
// `name "Alpha Game"` is Alpha Game, the value the build tool and the
// project-file editor see, so it is shown and stored without its quotes.
// Null when no line has the key.
static const char *hub__key_value(String text, const char *key, Allocator a) {
    u32 key_len = (u32)strlen(key);
    u32 pos = 0;
    while (pos < text.len) {
        u32 end = pos;
        while (end < text.len && text.value[end] != '\n') end++;
        String line = {text.value + pos, end - pos};
        // The character after the key must be a space. That keeps "engine" from matching the line
        // "engine_version 1.2", where an underscore follows. The length test comes first so that
        // the character read lies inside the line.
        if (line.len > key_len && memcmp(line.value, key, key_len) == 0 && line.value[key_len] == ' ') {
            // A file with Windows line ends leaves a carriage return on each line; it is not among
            // the separators given to the tokenizer, so it is cut off here.
            String rest = str_skip(line, key_len + 1);
            while (rest.len && rest.value[rest.len - 1] == '\r') rest.len--;
            StrTokenizer t;
            str_tokenizer_init(&t, rest, " \t");
            // Starts as an empty text, so a key followed by nothing but blanks gives an empty
            // value, which callers can tell from the null of an absent key.
            String value = {rest.value, 0};
            str_tokenizer_next_quoted(&t, &value);
            return str_to_cstr(value, a);
        }
        // Steps over the newline. After the last line this passes the end of the text and the loop
        // stops.
        pos = end + 1;
    }
    return nullptr;
}

// Why a project file that was read whole cannot be used, into `reason`
// (left empty when it can): a NUL byte no text holds, or a quoted value
// that never closes, where the file was cut short.
static void hub__project_file_damage(String text, char *reason, u32 size) {
    // `reason` is written only when damage is found, so the caller must hand it over already
    // empty.
    if (text.len && memchr(text.value, 0, text.len)) {
        cstr_copy(reason, "it is not a text file", size);
        return;
    }
    u32 line = jxtext_unclosed_quote_line(text);
    if (line) format_buf(reason, size, "line %: %", line, JXTEXT_UNCLOSED_QUOTE);
}

OsFileData hub_projects_file_read(const char *path, Allocator a) {
    return os_read_state_file(path, "a project file", a, nullptr);
}

// The project cannot be run from a file the hub cannot use: its card says
// why (the log says it once, with the path).
static void hub__project_file_refused(HubProjectEntry *e, const char *reason) {
    // The flag and the text are set together; code that shows the problem tests the flag and then
    // prints the text.
    e->project_file_unreadable = 1;
    cstr_copy(e->project_file_problem, reason, sizeof e->project_file_problem);
}

// Reads the project file into the entry. The entry's config_folder must be set beforehand, because
// the engine path is resolved against it. Everything taken from the file is cleared first, so a
// file that has become unreadable leaves no values from an earlier reading.
void hub_projects_info_read(const char *project_file, HubProjectEntry *e) {
    e->engine_version[0] = 0;
    e->file_name[0] = 0;
    e->project_id_hash = 0;
    e->project_file_unreadable = 0;
    e->project_file_problem[0] = 0;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    b32 oversized = 0;
    OsFileData file = os_read_state_file(project_file, "a project file", a, &oversized);
    // The file stays as it is for its owner to mend.
    char reason[128] = "";
    // The size is tested before the general read failure so that an oversized file gets its own
    // reason. An empty `reason` after these three tests means the file can be used.
    if (oversized) cstr_copy(reason, "it is larger than 16 MiB", sizeof reason);
    else if (!file.ok) os_read_failure_reason(project_file, reason, sizeof reason);
    else hub__project_file_damage(String{(const char *)file.data, file.size}, reason, sizeof reason);
    if (reason[0]) {
        hub__project_file_refused(e, reason);
        // The file is read again at each refresh. The key is path plus reason, so the same trouble
        // is logged once and a different one for the same file is logged again.
        if (log_first_time(format_string(a, "% %", project_file, (const char *)reason).value))
            LOG_WARN("projects", "hub: project file % cannot be read (%)", project_file, (const char *)reason);
    }
    // Stays empty for a refused file, and the engine folder is then searched for as if the file
    // named none.
    const char *engine = "";
    if (!e->project_file_unreadable) {
        String text = {(const char *)file.data, file.size};
        const char *version = hub__key_value(text, "engine_version", a);
        // A version as long as the buffer would leave no room for the closing NUL, hence >= and
        // not >. The entry is marked refused, yet name, id and engine are still read below, so the
        // card can show the project properly.
        if (version && strlen(version) >= sizeof e->engine_version) {
            // No engine folder has so long a name; a cut one could name another.
            hub__project_file_refused(e, "its engine_version is longer than any engine folder name");
            if (log_first_time(format_string(a, "% engine_version", project_file).value))
                LOG_WARN("projects", "hub: project file % pins engine version %, longer than any engine folder",
                         project_file, version);
            version = nullptr;
        }
        hub_copy(e->engine_version, version);
        hub_copy(e->file_name, hub__key_value(text, "name", a));
        const char *id = hub__key_value(text, "id", a);
        char id_text[64];
        // The hash is taken from this fixed buffer, so an id longer than 63 characters counts only
        // by its first 63.
        cstr_copy(id_text, id ? id : "", sizeof id_text);
        e->project_id_hash = telemetry_hash_id(id_text);
        const char *value = hub__key_value(text, "engine", a);
        if (value) engine = value;
    }
    char engine_text[512];
    cstr_copy(engine_text, engine, sizeof engine_text);
    hub_projects_engine_pin(hub_projects_config_dir(e), engine_text, e->engine_folder, sizeof e->engine_folder);
    // Records whether the engine folder holds sources; hub_projects_run_targets offers the web
    // targets on the strength of this alone.
    e->engine_sources = os_file_exists(format_string(a, "%/src/engine", e->engine_folder).value);
}

// Looks the file up on the calling thread and leaves the rest to hub_projects_preview_take, which
// a caller that already has the file's state can call directly.
void hub_projects_preview_load(HubProjectEntry *e, Allocator a) {
    ScratchArena scratch(&a);
    FileStat file = os_file_stat(format_string(scratch.alloc(), "%/preview.png", hub_projects_config_dir(e)).value);
    hub_projects_preview_take(e, &file);
}

// Drops the current picture and any load under way, then starts a new load unless this same file
// was refused before. The picture appears later, once hub_projects_previews_tick collects it.
void hub_projects_preview_take(HubProjectEntry *e, const FileStat *stat) {
    if (e->preview.id >= (1ull << 32)) gpu_destroy_texture(e->preview);
    e->preview = {};
    hub_picture_free(e->preview_load);
    e->preview_load = nullptr;
    ScratchArena scratch;
    String path = format_string(scratch.alloc(), "%/preview.png", hub_projects_config_dir(e));
    FileStat file = *stat;
    // The path is part of the test because the config folder can move between refreshes; a refusal
    // of one file must not block a different one.
    u64 path_hash = reflect_name_hash(path.value);
    // A file refused as it stands would only be refused again, at every
    // refresh of the list.
    if (path_hash == e->preview_path_hash && hub_preview_refusal_stands(e->preview_refused, e->preview_file, file))
        return;
    // The new state is recorded before the test for existence, so a deleted preview also clears
    // the old refusal.
    e->preview_refused = 0;
    e->preview_path_hash = path_hash;
    e->preview_file = file;
    if (!file.exists) return;
    // Read and decoded on the picture thread: a large picture never holds
    // the frame, one larger than any preview is refused by its header, and
    // one larger than its card needs is reduced.
    HubPictureDesc desc = {};
    desc.path = path.value;
    desc.what = "project preview";
    desc.shown = HUB_PICTURE_SHOWN_PROJECT_CARD;
    e->preview_load = hub_picture_load(&desc);
}

// Collects finished loads, so it has to be called repeatedly while the hub runs; without it a
// started preview would never reach its entry.
void hub_projects_previews_tick(HubBackend *b) {
    for (u32 i = 0; i < b->project_count; i++) {
        HubProjectEntry *e = &b->projects[i];
        hub_preview_poll(&e->preview_load, &e->preview, &e->preview_refused);
    }
}

// Derives each entry's state afresh from its folder. Name, run settings and agent are left alone,
// since those come from the registry.
void hub_projects_refresh(HubBackend *b) {
    for (u32 i = 0; i < b->project_count; i++) {
        HubProjectEntry *e = &b->projects[i];
        // One scratch arena per project, so memory use does not grow with the length of the list.
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        const char *found = nullptr;
        bool has_file = hub_projects_find_config(e->folder, a, &found);
        // Has to come before the preview and the project file are read, as both build their paths
        // from config_folder.
        hub_copy(e->config_folder, has_file ? found : e->folder);
        hub_projects_preview_load(e, a);
        e->engine_missing = 0;
        e->no_project_file = !has_file;
        e->project_file_unreadable = 0;
        e->project_file_problem[0] = 0;
        e->engine_version[0] = 0;
        e->project_id_hash = 0;
        // The fields above are reset before this exit, so a project whose file has vanished does
        // not keep the old version, id or problem text.
        if (!has_file) continue;
        hub_projects_info_read(hub_projects_file_path(e->config_folder, a), e);
        // Only a project that names an engine version can be marked as missing its engine. The
        // check needs the engine folder that the call above just resolved.
        if (e->engine_version[0]) e->engine_missing = !hub_engine_has_build_tool(hub_projects_engine_dir(e, a));
    }
}

// ---- registering and removing ----

static const char *hub__last_component(const char *path) {
    const char *slash = cstr_find_last_char(path, '/');
    const char *back = cstr_find_last_char(path, '\\');
    // Takes whichever separator comes last, so /w/game and C:\w\game both give game. A path
    // without a separator is returned whole.
    if (back > slash) slash = back;
    return slash ? slash + 1 : path;
}

// Asks ahead what the writer will require. One text that cannot be written makes
// hub__registry_text fail, and with it the save of the whole list.
static bool hub__text_storable(const char *text) { return jxtext_text_writable(text, (u32)strlen(text)); }

// Normalizes the folder into `out` and looks for it in the table. A full table is answered before
// `out` is written, so `out` may be used only after other results.
u32 hub_projects_register_precheck(HubBackend *b, const char *folder, char *out, u32 size) {
    if (b->project_count >= HUB_MAX_PROJECTS) return HUB_REGISTER_FULL;
    cstr_copy(out, folder, size);
    for (char *p = out; *p; p++)
        if (*p == '\\') *p = '/';
    // Stops at one character so that the root "/" does not become an empty path.
    for (u32 len = (u32)strlen(out); len > 1 && out[len - 1] == '/'; len--) out[len - 1] = 0;
    for (u32 i = 0; i < b->project_count; i++)
        if (cstr_equal(b->projects[i].folder, out)) return HUB_REGISTER_ALREADY_LISTED;
    return HUB_REGISTER_ADDED;
}

// Appends an entry without checking for room, so hub_projects_register_precheck must have passed
// first. Null means the table is unchanged. The pointer goes into the table and names another
// project once an earlier entry is removed.
HubProjectEntry *hub_projects_register_entry(HubBackend *b, const char *folder, const char *config_folder) {
    // The registry could not be written back with this folder in it.
    if (!hub__text_storable(folder)) return nullptr;
    HubProjectEntry *e = &b->projects[b->project_count++];
    memset(e, 0, sizeof *e);
    e->exit_code = -1;
    hub_copy(e->folder, folder);
    hub_copy(e->config_folder, config_folder);
    return e;
}

// Prefers the name in the project file, then the caller's, then the last part of the folder. It
// must follow hub_projects_info_read, which fills file_name.
void hub_projects_register_name(HubProjectEntry *e, const char *display_name) {
    const char *name = e->file_name[0]                        ? e->file_name
                       : (display_name && display_name[0]) ? display_name
                                                             : hub__last_component(e->folder);
    // A name the registry cannot hold is replaced by the folder's last part, so it does not stop
    // the list from being saved.
    if (!hub__text_storable(name)) name = hub__last_component(e->folder);
    hub_copy(e->name, name);
}

// Every refusal returns before the table has changed. The copy in normalized form, not the
// caller's text, is what gets searched, compared and stored.
u32 hub_projects_register(HubBackend *b, const char *folder, const char *display_name) {
    char copy[512];
    u32 checked = hub_projects_register_precheck(b, folder, copy, sizeof copy);
    if (checked != HUB_REGISTER_ADDED) return checked;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *found = nullptr;
    if (!hub_projects_find_config(copy, a, &found)) return HUB_REGISTER_NO_PROJECT_FILE;
    HubProjectEntry *e = hub_projects_register_entry(b, copy, found);
    if (!e) return HUB_REGISTER_UNSTORABLE;
    // The entry's file_name and engine fields are filled here for the naming step below. An
    // unreadable file does not stop the registration; hub_projects_add_told reports it.
    hub_projects_info_read(hub_projects_file_path(found, a), e);
    hub_projects_register_name(e, display_name);
    hub_projects_preview_load(e, a);
    hub_projects_registry_save(b);
    return HUB_REGISTER_ADDED;
}

void hub_projects_add_told(HubBackend *b, u32 result) {
    switch (result) {
    case HUB_REGISTER_ADDED: {
        // Added, but it cannot run: the user hears why now, not at Run.
        const HubProjectEntry *e = &b->projects[b->project_count - 1];
        if (e->project_file_unreadable) {
            ScratchArena scratch;
            hub_status_error(b, format_string(scratch.alloc(), "project added, but its jxproject.jxt is not readable: %",
                                              (const char *)e->project_file_problem)
                                    .value);
        } else {
            hub_status_ok(b, "project added");
        }
        break;
    }
    case HUB_REGISTER_NO_PROJECT_FILE: hub_status_error(b, "no jxproject.jxt in that folder"); break;
    case HUB_REGISTER_ALREADY_LISTED: hub_status_error(b, "that project is already in the list"); break;
    case HUB_REGISTER_FULL: hub_status_error(b, "registry full"); break;
    default: hub_status_error(b, "that folder's path cannot be stored"); break;
    }
}

// Corrects one stored index. With project 2 removed, a slot holding 2 becomes -1, 5 becomes 4, and
// 1 or -1 stays as it is.
static void hub__index_after_removal(i32 *slot, u32 removed) {
    if (*slot == (i32)removed) *slot = -1;
    else if (*slot > (i32)removed) (*slot)--;
}

// Releases what the entry holds, corrects the indexes kept elsewhere, and only then closes the
// gap. After the memmove `e` names the following project, so all work on the removed one must come
// before it.
void hub_projects_remove(HubBackend *b, u32 index) {
    if (index >= b->project_count) return;
    HubProjectEntry *e = &b->projects[index];
    if (e->running) {
        // The remaining output is fetched before the log is ended and the process handle closed.
        hub_projects_drain_output(e, 1024);
        hub_projects_run_log_end(e);
        os_process_close(&e->process);
        e->running = 0;
    }
    e->run_active = 0;
    // The entry's pointers are overwritten when the table closes up, so the work they refer to has
    // to be let go here.
    hub_file_work_release(e->run_check);
    e->run_check = nullptr;
    hub_program_start_drop(e->run_start);
    e->run_start = nullptr;
    hub_file_work_release(e->terminal_check);
    e->terminal_check = nullptr;
    HubPublishJob *job = &b->publish.job;
    // A job for the removed project is cancelled. One for a later project carries on and just has
    // its index lowered with the table.
    if (job->running && job->project_index == (i32)index) hub_publish_cancel(b);
    if (job->running && job->project_index > (i32)index) job->project_index--;
    // The publish page loses its project, so its pending settings read is let go and, if the page
    // is open, the hub goes back to the project list.
    if (b->publish.project_index == (i32)index) {
        b->publish.project_index = -1;
        hub_file_work_release(b->publish.signing.settings_read);
        b->publish.signing.settings_read = nullptr;
        if (b->screen == HUB_SCREEN_PUBLISH) hub_show_page(b, HUB_SCREEN_PROJECTS);
    } else if (b->publish.project_index > (i32)index) {
        b->publish.project_index--;
    }
    if (b->last_launched == (i32)index) b->last_launched = -1;
    else if (b->last_launched > (i32)index) b->last_launched--;
    for (HubToolOpening &o : b->tool_openings) hub__index_after_removal(&o.project, index);
    // The crash notice and the report form name projects by index too: a
    // removed project's notice names none, so no other project's files are
    // attached to a report.
    hub__index_after_removal(&b->crash.project_index, index);
    hub__index_after_removal(&b->report.project_index, index);
    // The preview texture is not released: the current frame may still draw it.
    hub_picture_free(e->preview_load);
    // Moves the later entries down by one: with 5 projects and index 1, 3 entries move. For the
    // last index the count is 0 and nothing moves.
    memmove(e, e + 1, (b->project_count - index - 1) * sizeof *e);
    b->project_count--;
    // After the move the last slot still duplicates the entry below it, pointers included;
    // clearing it leaves one holder for each.
    memset(&b->projects[b->project_count], 0, sizeof *e);
    hub_projects_registry_save(b);
}

// ---- small queries ----

u32 hub_projects_run_targets(HubBackend *b, u32 index, const char **out, u32 capacity) {
    u32 n = 0;
    // The host platform comes first because hub_projects_run_target falls back to the first one
    // offered. An index outside the table gets this target alone.
    if (n < capacity) out[n++] = hub_host_platform();
    if (index >= b->project_count) return n;
    const HubProjectEntry *e = &b->projects[index];
    bool web = e->engine_sources;
    if (!web) {
        ScratchArena scratch;
        // Without engine sources the answer depends on the installed engine whose folder name
        // equals the project's version. The first match decides, and no match means no web
        // targets.
        for (u32 i = 0; i < b->engines.list.count; i++) {
            if (!cstr_equal(hub_engines_folder_name(b, i, scratch.alloc()), e->engine_version)) continue;
            web = cstr_contains(hub_engines_module_text(b, i), "wasm");
            break;
        }
    }
    // Each addition tests the capacity on its own, so a short array gets a shorter list and is
    // never overrun.
    if (web && n < capacity) out[n++] = "wasm";
    if (web && n < capacity) out[n++] = "wasm ios";
    return n;
}

// Returns the stored target only if it is among those offered, otherwise the first offered. The
// pointer comes from the offered list or the host name, not from the entry, and the stored choice
// is not changed.
const char *hub_projects_run_target(HubBackend *b, u32 index, const char *const *offered, u32 count) {
    if (count == 0) return hub_host_platform();
    if (index < b->project_count)
        for (u32 i = 0; i < count; i++)
            if (cstr_equal(b->projects[index].run_target, offered[i])) return offered[i];
    return offered[0];
}

bool hub_projects_reveal(HubBackend *b, u32 index) {
    if (index >= b->project_count) return false;
    return hub_open_folder(b, b->projects[index].folder);
}

bool hub_projects_default_location(char *out, u32 size) {
    char base[512];
    if (!os_known_dir(2, base, sizeof base)) {
        // Leaves an empty text for a caller that shows the buffer anyway; a zero-sized buffer is
        // not touched.
        if (size) out[0] = 0;
        return false;
    }
    format_buf(out, size, "%/TolvarProjects", base);
    return true;
}

static bool hub__digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits; false when there was none.
static bool hub__read_number(const char **p, u64 *out) {
    // With no digit at hand neither the position nor *out changes, so hub_version_compare can go
    // on from the same character.
    if (!hub__digit(**p)) return false;
    u64 v = 0;
    while (hub__digit(**p)) v = v * 10 + (u64)(**p - '0'), (*p)++;
    *out = v;
    return true;
}

// Compares dotted versions part by part and gives -1, 0 or 1. Digits are compared as numbers, not
// as text: for 1.9 and 1.10 the first parts are equal, both dots are passed, and 9 < 10 gives -1.
i32 hub_version_compare(const char *a, const char *b) {
    for (;;) {
        u64 na = 0, nb = 0;
        bool has_a = hub__read_number(&a, &na);
        bool has_b = hub__read_number(&b, &nb);
        if (has_a && has_b && na != nb) return na < nb ? -1 : 1;
        if (!has_a || !has_b) {
            while (*a && *a == *b) {
                char passed = *a;
                a++, b++;
                if (passed == '.') break;
            }
        }
        char c = *a;
        // The first text has ended. If the second has too they are equal, otherwise the longer one
        // is newer: 1.2 against 1.2.1 gives -1.
        if (c == 0) return *b == 0 ? 0 : -1;
        if (c == '.' && *b == '.') {
            a++, b++;
            continue;
        }
        return (*b != 0 && (signed char)c < (signed char)*b) ? -1 : 1;
    }
}
